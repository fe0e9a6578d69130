#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `bytes` to `name` under the folder (parents created); returns the full path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    // The whole content of `name` under the folder ("" when missing).
    std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

}  // namespace qv::test
