// Test helper for the device sandbox: sets a fixed device file for the life of the object
// and puts back what was there before (or removes it).
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class DeviceFile {
  public:
    DeviceFile(std::string path, const std::string &text, mode_t mode = 0644)
        : m_path(std::move(path))
    {
        std::ifstream in(m_path, std::ios::binary);
        if (in) {
            m_saved = std::string(std::istreambuf_iterator<char>(in), {});
        }
        Set(text, mode);
    }
    ~DeviceFile()
    {
        if (m_saved) {
            Set(*m_saved, 0644);
        } else {
            (void)unlink(m_path.c_str());
        }
    }
    DeviceFile(const DeviceFile &) = delete;
    DeviceFile &operator=(const DeviceFile &) = delete;
    void Set(const std::string &text, mode_t mode = 0644)
    {
        (void)unlink(m_path.c_str());
        std::ofstream(m_path, std::ios::binary) << text;
        (void)chmod(m_path.c_str(), mode);
    }

  private:
    std::string m_path;
    std::optional<std::string> m_saved;
};
