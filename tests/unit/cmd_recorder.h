// Test helper: records every command the code under test runs through the command seam,
// with the published progress wherever it moved since the last record, and answers with
// chosen results instead of running anything.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/cmd.h"
#include "runtime/progress.h"

class CmdRecorder final : public CmdOps {
  public:
    CmdRecorder() : m_prev(CMD_SetOps(this)) {}
    ~CmdRecorder() override { (void)CMD_SetOps(m_prev); }
    CmdRecorder(const CmdRecorder &) = delete;
    CmdRecorder &operator=(const CmdRecorder &) = delete;

    // Shell lines as "sh LINE", shell lines in a group of their own as "group LINE", command lines as "run LINE", programs as "exec ARGV...",
    // progress moves as "rate N".
    std::vector<std::string> calls;
    // Result of a record; 0 for everything else. Results for the n-th occurrence (1-based) of
    // a record win over the plain one.
    std::map<std::string, int> results;
    std::map<std::pair<std::string, int>, int> nthResults;
    // Runs before a record is answered (to change the file system as a tool would).
    std::function<void(const std::string &)> onCall;
    // When each command of calls was run ("rate" records have none).
    std::vector<std::chrono::steady_clock::time_point> times;

    // Pauses of at least a second the code under test made: between two commands, and after
    // the last one until `end` (when the code under test returned).
    size_t PausesUntil(std::chrono::steady_clock::time_point end) const
    {
        size_t pauses = 0;
        for (size_t i = 0; i < times.size(); ++i) {
            const auto next = i + 1 < times.size() ? times[i + 1] : end;
            pauses += next - times[i] >= std::chrono::milliseconds(950) ? 1 : 0;
        }
        return pauses;
    }
    // Results for the commands of `cmds` in their order: results[i] answers cmds[i].
    void AnswerInOrder(const std::vector<std::string> &cmds, const std::vector<int> &answers)
    {
        std::map<std::string, int> seen;
        for (size_t i = 0; i < cmds.size() && i < answers.size(); ++i) {
            nthResults[{cmds[i], ++seen[cmds[i]]}] = answers[i];
        }
    }

    // Appends the progress as "rate N" when it moved since the last record.
    void NoteRate()
    {
        const int32_t rate = UPDATE_GetProgressState().rate;
        if (rate != m_rate) {
            m_rate = rate;
            calls.push_back("rate " + std::to_string(rate));
        }
    }
    void Reset()
    {
        calls.clear();
        results.clear();
        nthResults.clear();
        onCall = nullptr;
        times.clear();
        m_seen.clear();
        m_rate = UPDATE_GetProgressState().rate;
    }

    int RunShell(const char *pszCmd) override { return Answer("sh " + std::string(pszCmd)); }
    int RunShellGroup(const char *pszCmd, void (*)(pid_t)) override
    {
        return Answer("group " + std::string(pszCmd));
    }
    int RunCmdLine(const char *pszCmd) override { return Answer("run " + std::string(pszCmd)); }
    int RunProgram(char *const apszArgv[]) override
    {
        std::string text = "exec";
        for (int i = 0; apszArgv[i] != nullptr; ++i) {
            text += " " + std::string(apszArgv[i]);
        }
        return Answer(text);
    }
    int RunShellWatched(const char *pszCmd, const char *, unsigned, void (*)(unsigned)) override
    {
        return Answer("watched " + std::string(pszCmd));
    }

  private:
    int Answer(const std::string &call)
    {
        NoteRate();
        calls.push_back(call);
        times.push_back(std::chrono::steady_clock::now());
        const int n = ++m_seen[call];
        if (onCall) {
            onCall(call);
        }
        auto nth = nthResults.find({call, n});
        if (nth != nthResults.end()) {
            return nth->second;
        }
        auto it = results.find(call);
        return it == results.end() ? 0 : it->second;
    }

    CmdOps *m_prev;
    int32_t m_rate = 0;
    std::map<std::string, int> m_seen;
};
