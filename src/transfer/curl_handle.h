// Owner of a libcurl easy handle (curl_easy_cleanup on every way out), and the TLS trust
// every request of the device makes.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <strings.h>

#include "update_config.h"

struct CurlCleanup {
    void operator()(CURL *pCurl) const { curl_easy_cleanup(pCurl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

struct SlistCleanup {
    void operator()(curl_slist *pList) const { curl_slist_free_all(pList); }
};
using UniqueSlist = std::unique_ptr<curl_slist, SlistCleanup>;

// The device's trust store, where its build put it; verification itself stays on. The
// package and its signature are fetched with the same store, and never over TLS older than
// 1.2, whatever the TLS library of the build would still accept.
inline void UPDATE_CurlUseDeviceTrust(CURL *pCurl)
{
    (void)curl_easy_setopt(pCurl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (UPDATE_CA_BUNDLE[0] != '\0') {
        (void)curl_easy_setopt(pCurl, CURLOPT_CAINFO, UPDATE_CA_BUNDLE);
    }
    if (UPDATE_CA_PATH[0] != '\0') {
        (void)curl_easy_setopt(pCurl, CURLOPT_CAPATH, UPDATE_CA_PATH);
    }
}

inline bool UPDATE_IsHttpsUrl(const char *pszUrl)
{
    static constexpr char kHttps[] = "https://";
    return pszUrl != nullptr && strncasecmp(pszUrl, kHttps, sizeof(kHttps) - 1) == 0;
}

// A request made over https is only ever followed to https: a redirect to http:// would
// carry the package or its signature in clear text, where anyone on the path can change it.
inline void UPDATE_CurlKeepRedirectsSecure(CURL *pCurl, const char *pszUrl)
{
    if (!UPDATE_IsHttpsUrl(pszUrl)) {
        return;
    }
#if LIBCURL_VERSION_NUM >= 0x075500
    (void)curl_easy_setopt(pCurl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    (void)curl_easy_setopt(pCurl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
}
