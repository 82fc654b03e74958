// Test helper: points LogFile at a temporary file for one scope and reads back the records.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/log.h"

class TempLog {
  public:
    TempLog() : m_saved(LogFile) { LogFile = m_file = tmpfile(); }
    ~TempLog()
    {
        fclose(m_file);
        LogFile = m_saved;
    }
    TempLog(const TempLog &) = delete;
    TempLog &operator=(const TempLog &) = delete;

    std::string Text()
    {
        fflush(m_file);
        rewind(m_file);
        std::string text;
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), m_file)) > 0) {
            text.append(buf, n);
        }
        return text;
    }

  private:
    FILE *m_saved;
    FILE *m_file;
};
