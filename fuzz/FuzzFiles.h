#pragma once
// FuzzFiles: the image readers open files by name, so their fuzz targets write each input to a
// file of their own in a private temporary folder (one per process, removed at exit).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    return Write(name, bytes.data(), bytes.size());
  }
  void Remove(const std::string& name) const {
    std::error_code ignored;
    std::filesystem::remove(FPath / name, ignored);
  }
  // The folder's path.
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

// Reads an opened stream at at into buffer; stops the run, so the fuzzer keeps the input, when
// the read reports more than the buffer or than the stream holds from at (nothing at or past
// its size), or fails.
template <typename Stream>
void CheckReadWithin(Stream& stream, int64_t at, std::vector<uint8_t>& buffer) {
  stream.SetPosition(at);
  const int32_t got = stream.Read(buffer.data(), static_cast<int32_t>(buffer.size()));
  if (got < 0 || got > static_cast<int32_t>(buffer.size()) ||
      got > std::max<int64_t>(stream.Size() - at, 0)) {
    std::abort();
  }
}

// Seeds made by the independent tools (qemu-img, ewfacquire, zip, tar): command runs by the
// shell in a fresh folder that holds "disk.raw", a 32 KiB disk of zeros, text and random
// bytes, and "docs/", two small files; the result is the file output it leaves there. Empty
// when the tool is missing or fails, so a machine without it loses only these seeds.
//   ToolImage("qemu-img convert -q -f raw -O vdi disk.raw out.vdi", "out.vdi")
inline std::vector<uint8_t> ToolImage(const std::string& command, const std::string& output) {
  const FuzzFolder folder;
  std::vector<uint8_t> disk(32768, 0);
  const std::string text = "The quick brown fox jumps over the lazy dog. ";
  for (size_t i = 8192; i < 16384; ++i) disk[i] = static_cast<uint8_t>(text[i % text.size()]);
  std::mt19937 random(5);
  for (size_t i = 16384; i < 18432; ++i) disk[i] = static_cast<uint8_t>(random());
  folder.Write("disk.raw", disk);
  std::filesystem::create_directories(folder.Path() / "docs");
  const std::string note = "a note\n";
  folder.Write("docs/a.txt", reinterpret_cast<const uint8_t*>(note.data()), note.size());
  folder.Write("docs/b.bin", disk.data() + 8000, 3000);
  const std::string line =
      "cd '" + folder.Path().string() + "' && (" + command + ") >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) return {};
  // Read in one go: a byte at a time, a tool's image of a few megabytes took most of the
  // seed test's time under the sanitizers.
  std::ifstream in(folder.Path() / output, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) return {};
  return bytes;
}

}  // namespace ds::fuzzing
