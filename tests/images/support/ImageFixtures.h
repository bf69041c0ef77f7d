#pragma once
// Fixtures for the image tests: files written by the tests themselves, image files made at
// test time by the Debian tools (qemu-img, ewfacquire, genisoimage, zip, tar, split), raw CD
// images wrapped around an ISO, and aPsafe blocks from a small packer of our own.
#include <cstdint>
#include <string>
#include <vector>

namespace ds::testing {

// True when the program can be run (found on PATH).
bool HaveTool(const std::string& tool);
// Runs a shell command line; true when it exits with 0. Output goes to /dev/null.
bool RunTool(const std::string& command_line);
// A path quoted for the shell.
std::string ShellQuote(const std::string& text);

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
// Bytes that differ at every position of a large file: each 8-byte word holds its offset
// mixed with seed.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

// The sector layouts of raw CD images.
enum class CDSectorMode { kMode1, kMode2, kXAForm1, kXAForm2 };
// The user bytes of a sector of that layout (2048 or 2324).
size_t CDUserBytes(CDSectorMode mode);
// Wraps user data into stored sectors: user data cut into pieces of the mode's user size (the
// last one padded with zeros), each with sync pattern, BCD MSF address (from 00:02:00), mode
// byte, the XA subheader where the mode has one, and zero EDC/ECC. Mode 2 gives 2336-byte
// sectors holding the user data at 16, as the reader expects that layout.
std::vector<uint8_t> WrapRawCD(const std::vector<uint8_t>& user_data, CDSectorMode mode);

// A raw aPLib stream of data: literals, short matches (2 or 3 bytes up to 127 back), long
// matches and repeats of the last offset, then the end marker. Tests only: the point is a
// stream of every code the depacker knows, not a good ratio.
std::vector<uint8_t> APLibPack(const std::vector<uint8_t>& data);
// An aPsafe block around APLibPack(data).
std::vector<uint8_t> APsafePack(const std::vector<uint8_t>& data);

// A zlib stream of data at the given level (zlib's compress2).
std::vector<uint8_t> ZLibCompress(const std::vector<uint8_t>& data, int level = 6);
// A bzip2 stream of data (block size 9).
std::vector<uint8_t> BZip2Compress(const std::vector<uint8_t>& data);

}  // namespace ds::testing
