// The operator's explanation when a request with unknown words meets a package that carries
// no updater to take them.
#include "orchestration/orchestration.h"

#include <cstring>

#include "runtime/log.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

void UPDATE_ReportUnknownWords(const char *pszUnknownWords)
{
    // The words are kept shell-quoted and each followed by one space.
    size_t ulLen = pszUnknownWords != nullptr ? strlen(pszUnknownWords) : 0;
    while (ulLen > 0 && pszUnknownWords[ulLen - 1] == ' ') {
        --ulLen;
    }
    if (ulLen == 0) {
        LOG_NOTE("The request does not fit its transport and the package carries no updater "
                 "to take it\n");
        return;
    }
    LOG_NOTE("Not understood: %.*s (the package carries no updater that could take it)\n",
             static_cast<int>(ulLen), pszUnknownWords);
}
