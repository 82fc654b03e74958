// Owner of a libcurl easy handle: curl_easy_cleanup on every way out.
#pragma once

#include <curl/curl.h>

#include <memory>

struct CurlCleanup {
    void operator()(CURL *pCurl) const { curl_easy_cleanup(pCurl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;
