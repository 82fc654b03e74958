// Test helper: points the update log at a temporary file for the life of the object.
#pragma once

#include "runtime/log.h"

#include <cstdio>
#include <string>

class LogCapture {
  public:
    LogCapture() : m_saved(LogFile) { LogFile = m_file = tmpfile(); }
    ~LogCapture()
    {
        LogFile = m_saved;
        if (m_file != nullptr) {
            (void)fclose(m_file);
        }
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written to the log so far.
    std::string Text() const
    {
        std::string out;
        if (m_file == nullptr) {
            return out;
        }
        (void)fflush(m_file);
        long pos = ftell(m_file);
        rewind(m_file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), m_file)) > 0) {
            out.append(buf, n);
        }
        (void)fseek(m_file, pos, SEEK_SET);
        return out;
    }
    bool Has(const std::string &needle) const { return Text().find(needle) != std::string::npos; }

  private:
    FILE *m_saved;
    FILE *m_file;
};
