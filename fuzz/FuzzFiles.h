#pragma once
// FuzzFiles: the image readers open files by name, so their fuzz targets write each input to a
// file of their own in a private temporary folder (one per process, removed at exit).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace ds::fuzzing {

class FuzzFolder {
 public:
  FuzzFolder() {
    std::random_device random;
    FPath = std::filesystem::temp_directory_path() /
            ("ds_fuzz_" + std::to_string(random()) + "_" + std::to_string(random()));
    std::filesystem::create_directories(FPath);
  }
  ~FuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  // Writes bytes to the file called name in the folder; its path.
  std::string Write(const std::string& name, const uint8_t* data, size_t size) const {
    const std::filesystem::path path = FPath / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path.string();
  }
  void Remove(const std::string& name) const {
    std::error_code ignored;
    std::filesystem::remove(FPath / name, ignored);
  }

 private:
  std::filesystem::path FPath;
};

}  // namespace ds::fuzzing
