// The command-line parser of the update command.
#include <cstring>
#include <string>
#include <string_view>

#include "app/update.h"
#include "flash/flash.h"
#include "package/package.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "update_config.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// What a scanned word does to the request.
enum class WordAction {
    ReportVersion,
    ReportInner,
    Debug,
    ReportUsage,
    Tftp,
    Ftp,
    Local,
    Nimbus,
    Check,
    Reboot,
    Wait,
    Force,
    Path,
    Kinds,
    Loop,
    User,
    Password,
    Fix,
    FixOff,
    FixOn,
};

struct WORD_RULE_S {
    const char *pszWord;
    WordAction eAction;
    bool bTakesValue;
    uint32_t ulKinds; // image kinds of a Kinds row
};

// Compared in this order; the first match applies.
constexpr WORD_RULE_S kWordRules[] = {
    {"-version", WordAction::ReportVersion, false, 0},
    {"-ver", WordAction::ReportVersion, false, 0},
    {"-v", WordAction::ReportVersion, false, 0},
    {"-i", WordAction::ReportInner, false, 0},
    {"-innerversion", WordAction::ReportInner, false, 0},
    {"-d", WordAction::Debug, false, 0},
    {"-debug", WordAction::Debug, false, 0},
    {"-help", WordAction::ReportUsage, false, 0},
    {"-h", WordAction::ReportUsage, false, 0},
    {"-tftp", WordAction::Tftp, true, 0},
    {"-ftp", WordAction::Ftp, true, 0},
    {"-local", WordAction::Local, true, 0},
    {"-nimbus", WordAction::Nimbus, true, 0},
    {"-check", WordAction::Check, false, 0},
    {"-c", WordAction::Check, false, 0},
    {"-reboot", WordAction::Reboot, false, 0},
    {"-r", WordAction::Reboot, false, 0},
    {"-wait", WordAction::Wait, false, 0},
    {"-w", WordAction::Wait, false, 0},
    {"-force", WordAction::Force, false, 0},
    {"-f", WordAction::Force, false, 0},
    {"-path", WordAction::Path, true, 0},
    {"-P", WordAction::Path, true, 0},
    {"program", WordAction::Kinds, false, IMAGE_PROGRAM},
    {"program.img", WordAction::Kinds, false, IMAGE_PROGRAM},
    {"u-boot", WordAction::Kinds, false, IMAGE_UBOOT},
    {"u-boot.bin", WordAction::Kinds, false, IMAGE_UBOOT},
    {"uboot", WordAction::Kinds, false, IMAGE_UBOOT},
    {"uImage", WordAction::Kinds, false, IMAGE_UIMAGE},
    {"config", WordAction::Kinds, false, IMAGE_CONFIG},
    {"config.img", WordAction::Kinds, false, IMAGE_CONFIG},
    {"activex", WordAction::Kinds, false, IMAGE_ACTIVEX},
    {"activex.img", WordAction::Kinds, false, IMAGE_ACTIVEX},
    {"tvconfig", WordAction::Kinds, false, IMAGE_TVCONFIG},
    {"tvconfig.img", WordAction::Kinds, false, IMAGE_TVCONFIG},
    {"slaveuboot", WordAction::Kinds, false, IMAGE_SLAVE_UBOOT},
    {"slavekernel", WordAction::Kinds, false, IMAGE_SLAVE_KERNEL},
    {"slaveprogram", WordAction::Kinds, false, IMAGE_SLAVE_PROGRAM},
    {"all", WordAction::Kinds, false, IMAGE_ALL_MAIN},
    {"-loop", WordAction::Loop, false, 0},
    {"-u", WordAction::User, true, 0},
    {"-username", WordAction::User, true, 0},
    {"-p", WordAction::Password, true, 0},
    {"-password", WordAction::Password, true, 0},
    {"-fix", WordAction::Fix, false, 0},
    {"0", WordAction::FixOff, false, 0},
    {"1", WordAction::FixOn, false, 0},
};

// Accepted argument counts (argument 0 included) when argument 1 is one of these words.
struct COUNT_RULE_S {
    const char *pszWord;
    int iMin;
    int iMax;
};
constexpr int kNoMax = 0x7fffffff;
constexpr COUNT_RULE_S kCountRules[] = {
    {"-tftp", 4, 10},      {"-ftp", 4, 14},    {"-web", 3, kNoMax},
    {"-local", 3, kNoMax}, {"-nimbus", 4, 10}, {"-fix", 3, 3},
};

const WORD_RULE_S *FindRule(const char *pszWord)
{
    for (const auto &rule : kWordRules) {
        if (strcmp(rule.pszWord, pszWord) == 0) {
            return &rule;
        }
    }
    return nullptr;
}

bool CountRuleHolds(int argc, const char *pszFirst)
{
    for (const auto &rule : kCountRules) {
        if (strcmp(rule.pszWord, pszFirst) == 0) {
            return argc >= rule.iMin && argc <= rule.iMax;
        }
    }
    return true;
}

uint32_t SupportedKinds()
{
    return FlashLayout != nullptr ? FlashLayout->SupportType : 0;
}

// Keeps a word whole or not at all, and once one word did not fit no later word is kept
// either: the words are handed on as shell words of a relaunch command line, where half a
// word, or a later word moved into a dropped word's place, would change their meaning.
void CollectUnknownWord(char *pszUnknownWords, const char *pszWord, bool *pbFull)
{
    if (*pbFull) {
        return;
    }
    std::string word = FUNC_ShellQuote(pszWord);
    word += ' ';
    size_t used = strnlen(pszUnknownWords, UPDATE_UNKNOWN_WORDS_LEN - 1);
    if (used + word.size() > UPDATE_UNKNOWN_WORDS_LEN - 1) {
        *pbFull = true;
        return;
    }
    (void)FUNC_AppendText(pszUnknownWords, UPDATE_UNKNOWN_WORDS_LEN, word);
}

} // namespace

int UPDATE_ParseParam(int argc, char *argv[], UPDATE_REQUEST_S *pstRequest, char *pszUnknownWords)
{
    UPDATE_REQUEST_S *req = pstRequest;
    req->UpdateType = 0;
    req->RunMode = UPDATE_RUNMODE_USAGE;
    req->TransType = UPDATE_TRANS_TFTP;
    req->PathFlag = 0;
    req->CheckFlag = 0;
    req->RebootFlag = 1;
    req->DebugFlag = 0;
    FUNC_CopyText(req->user, UPDATE_FTP_USER_DEFAULT);
    FUNC_CopyText(req->password, UPDATE_FTP_PASSWORD_DEFAULT);
    req->remote[0] = '\0';
    req->path[0] = '\0';
    req->CutFlag = 0;

    if (argc >= 2 && argv[1] != nullptr && !CountRuleHolds(argc, argv[1])) {
        return -1;
    }

    bool bReportSeen = false;
    bool bUnknownSeen = false;
    bool bUnknownFull = false;
    for (int i = 1; i < argc; ++i) {
        const char *pszWord = argv[i];
        if (pszWord == nullptr) {
            break;
        }
        const WORD_RULE_S *rule = FindRule(pszWord);
        // A value-taking word standing last has nothing to take: it counts as unrecognised.
        if (rule == nullptr || (rule->bTakesValue && i + 1 >= argc)) {
            CollectUnknownWord(pszUnknownWords, pszWord, &bUnknownFull);
            if (bUnknownFull) {
                req->CutFlag = static_cast<uint16_t>(req->CutFlag | UPDATE_CUT_WORDS);
            }
            bUnknownSeen = true;
            continue;
        }
        const char *pszValue = rule->bTakesValue ? argv[++i] : "";
        if (pszValue == nullptr) {
            break;
        }
        switch (rule->eAction) {
        case WordAction::ReportVersion:
            req->UpdateType = 0;
            req->RunMode = UPDATE_RUNMODE_VERSION;
            bReportSeen = true;
            break;
        case WordAction::ReportInner:
            req->UpdateType = 0;
            req->RunMode = UPDATE_RUNMODE_INNER;
            bReportSeen = true;
            break;
        case WordAction::ReportUsage:
            req->UpdateType = 0;
            req->RunMode = UPDATE_RUNMODE_USAGE;
            bReportSeen = true;
            break;
        case WordAction::Debug:
            req->DebugFlag = 1;
            break;
        case WordAction::Tftp:
            req->TransType = UPDATE_TRANS_TFTP;
            FUNC_CopyText(req->remote, pszValue);
            break;
        case WordAction::Ftp:
            req->TransType = UPDATE_TRANS_FTP;
            FUNC_CopyText(req->remote, pszValue);
            break;
        case WordAction::Local:
            req->TransType = UPDATE_TRANS_LOCAL;
            req->RebootFlag = 1;
            req->PathFlag = 1;
            FUNC_CopyText(req->path, pszValue);
            break;
        case WordAction::Nimbus:
            req->TransType = UPDATE_TRANS_NIMBUS;
            // The value is kept cut as the field allows, but marked, so it is never fetched.
            if (strlen(pszValue) >= sizeof(req->url)) {
                req->CutFlag = static_cast<uint16_t>(req->CutFlag | UPDATE_CUT_URL);
            } else {
                req->CutFlag = static_cast<uint16_t>(req->CutFlag & ~UPDATE_CUT_URL);
            }
            FUNC_CopyText(req->url, pszValue);
            break;
        case WordAction::Check:
            req->CheckFlag = 1;
            break;
        case WordAction::Reboot:
            req->RebootFlag = 1;
            break;
        case WordAction::Wait:
            req->RebootFlag = 0;
            break;
        case WordAction::Force:
            req->ForceFlag = 1;
            break;
        case WordAction::Path:
            req->PathFlag = 1;
            FUNC_CopyText(req->path, pszValue);
            break;
        case WordAction::Kinds:
            req->UpdateType =
                static_cast<uint16_t>(req->UpdateType | (rule->ulKinds & SupportedKinds()));
            break;
        case WordAction::Loop:
            bReportSeen = true;
            break;
        case WordAction::User:
            FUNC_CopyText(req->user, pszValue);
            break;
        case WordAction::Password:
            FUNC_CopyText(req->password, pszValue);
            break;
        case WordAction::Fix:
            req->FixFlag = 1;
            break;
        case WordAction::FixOff:
            req->FixValue = 0;
            break;
        case WordAction::FixOn:
            req->FixValue = 1;
            break;
        }
    }
    if (!bReportSeen) {
        req->UpdateType = static_cast<uint16_t>(req->UpdateType | IMAGE_UPDATE);
    }
    return bUnknownSeen ? -1 : 0;
}
