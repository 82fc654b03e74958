// Owner of a libcurl easy handle (curl_easy_cleanup on every way out), and the TLS trust
// every request of the device makes.
#pragma once

#include <curl/curl.h>

#include <memory>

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
// package and its signature are fetched with the same store.
inline void UPDATE_CurlUseDeviceTrust(CURL *pCurl)
{
    if (UPDATE_CA_BUNDLE[0] != '\0') {
        (void)curl_easy_setopt(pCurl, CURLOPT_CAINFO, UPDATE_CA_BUNDLE);
    }
    if (UPDATE_CA_PATH[0] != '\0') {
        (void)curl_easy_setopt(pCurl, CURLOPT_CAPATH, UPDATE_CA_PATH);
    }
}
