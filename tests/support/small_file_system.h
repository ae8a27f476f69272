#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <utility>

namespace zorvane::test {

// A tmpfs of `size` ("128m") mounted at a folder for the life of the object (needs root).
class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path at, const std::string& size) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace zorvane::test
