#include "images/archives/zip/ZipMemberDecoder.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "images/archives/zip/ZipCrypto.h"
#include "images/archives/zip/zipdefs.h"

namespace ds {
namespace {

// Archive bytes are read in pieces of this many bytes.
constexpr int32_t kInputPiece = 262144;
constexpr int32_t kAesMacLength = 10;
constexpr int32_t kSkipPiece = 65536;

}  // namespace

std::string ZipMethodName(uint16_t method) {
  switch (method) {
    case 0:
      return "Store";
    case 8:
      return "Deflate";
    case 9:
      return "Deflate64";
    case 12:
      return "BZip2";
    case 14:
      return "LZMA";
    case 93:
      return "Zstd";
    case 95:
      return "XZ";
    case 98:
      return "PPMd";
    default:
      return fmt::format("{}", method);
  }
}

bool ZipMethodDecodable(uint16_t method) {
  return method == kZipMethodStored || method == kZipMethodDeflated || method == kZipMethodBzip2;
}

struct ZipMemberDecoder::State {
  State(TStream& parent_stream, const ZipMemberLayout& member)
      : parent(parent_stream), layout(member), length(member.Length) {}
  ~State() {
    if (z_ready) inflateEnd(z.get());
    if (bz_ready) BZ2_bzDecompressEnd(&bz);
  }

  // Up to count bytes of the run (fewer at its end or the parent's); decrypted.
  int32_t ReadRun(uint8_t* out, int32_t count) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, length - at));
    if (n <= 0) return 0;
    const auto got = static_cast<int32_t>(parent.ReadUpToAt(layout.Start + at, out, n));
    at += got;
    if (pkware) pkware->Decrypt(std::span(out, static_cast<size_t>(got)));
    if (aes) aes->Decrypt(std::span(out, static_cast<size_t>(got)));
    return got;
  }
  // The opening steps, in order. ReadLocalHeader takes the method, the data's offset and (for
  // PKWARE data without a CRC of their own) the CRC from the local header at the run's start,
  // or takes the run as raw data; the parent's position stays. It returns the password check
  // byte. OpenPkware and OpenAes read the encryption header and set up decryption: false when
  // the password does not open the member. StartDecoder sets up deflate or bzip2: false when
  // that fails.
  uint8_t ReadLocalHeader();
  bool OpenPkware(const std::string& password, uint8_t check_byte);
  bool OpenAes(const std::string& password);
  bool StartDecoder();

  // Makes sure unread input is there; false at the end of the run.
  bool Refill() {
    if (in_pos < in_len) return true;
    in_pos = 0;
    in_len = static_cast<size_t>(ReadRun(in.data(), static_cast<int32_t>(in.size())));
    return in_len > 0;
  }
  size_t Unread() const { return in_len - in_pos; }

  // How one decoder call ended: wanting more, at the end of the compressed stream, or on data
  // that do not decode.
  enum class StepEnd : uint8_t { kMore, kStreamEnd, kBroken };
  struct Step {
    size_t made;  // plain bytes put out
    StepEnd end;
  };
  // One call of the deflate or bzip2 decoder from the unread input into out[0..n).
  Step Decode(uint8_t* out, size_t n) {
    if (method == kZipMethodDeflated) {
      z->next_in = in.data() + in_pos;
      z->avail_in = static_cast<uInt>(Unread());
      z->next_out = out;
      z->avail_out = static_cast<uInt>(n);
      const int rc = inflate(z.get(), Z_NO_FLUSH);
      in_pos = in_len - z->avail_in;
      return {n - z->avail_out, rc == Z_STREAM_END                ? StepEnd::kStreamEnd
                                : rc == Z_OK || rc == Z_BUF_ERROR ? StepEnd::kMore
                                                                  : StepEnd::kBroken};
    }
    bz.next_in = reinterpret_cast<char*>(in.data() + in_pos);
    bz.avail_in = static_cast<unsigned>(Unread());
    bz.next_out = reinterpret_cast<char*>(out);
    bz.avail_out = static_cast<unsigned>(n);
    const int rc = BZ2_bzDecompress(&bz);
    in_pos = in_len - bz.avail_in;
    return {n - bz.avail_out, rc == BZ_STREAM_END ? StepEnd::kStreamEnd
                              : rc == BZ_OK       ? StepEnd::kMore
                                                  : StepEnd::kBroken};
  }

  // A copy of the deflate decoder's state after produced plain bytes, with the run offset of
  // the next compressed byte and the CRC-32 of the bytes before.
  struct Restart {
    Restart() = default;
    Restart(const Restart&) = delete;
    Restart& operator=(const Restart&) = delete;
    ~Restart() {
      if (ready) inflateEnd(z.get());
    }
    std::unique_ptr<z_stream> z = std::make_unique<z_stream>();
    bool ready = false;
    int64_t produced = 0;
    int64_t input_at = 0;
    uLong crc = 0;
  };
  // Keeps a restart point once produced passed the next mark (and one at the start).
  void Mark(int64_t produced) {
    if (!restartable || stream_ended || (produced < next_mark && !restarts.empty())) return;
    if (restarts.size() >= static_cast<size_t>(kZipRestartPoints)) {
      // Full: every other point goes (the one at the start stays), and the spacing doubles.
      std::vector<std::unique_ptr<Restart>> kept;
      for (size_t i = 0; i < restarts.size(); i += 2) kept.push_back(std::move(restarts[i]));
      restarts = std::move(kept);
      spacing *= 2;
    }
    next_mark = (produced / spacing + 1) * spacing;
    auto point = std::make_unique<Restart>();
    if (inflateCopy(point->z.get(), z.get()) != Z_OK) return;
    point->ready = true;
    point->produced = produced;
    point->input_at = at - static_cast<int64_t>(Unread());
    point->crc = crc;
    restarts.push_back(std::move(point));
  }

  TStream& parent;
  ZipMemberLayout layout;
  int64_t length;  // of the run without the AES MAC
  int64_t at = 0;  // read from the run so far
  uint16_t method = kZipMethodDeflated;
  std::unique_ptr<ZipCryptoDecoder> pkware;
  std::unique_ptr<ZipAesDecoder> aes;
  // On the heap: the decoder's state points back at its z_stream, which so never moves.
  std::unique_ptr<z_stream> z = std::make_unique<z_stream>();
  bool z_ready = false;
  bool restartable = false;                        // unencrypted deflate
  std::vector<std::unique_ptr<Restart>> restarts;  // by produced, ascending
  int64_t spacing = kZipRestartSpacing;
  int64_t next_mark = kZipRestartSpacing;
  bz_stream bz{};
  bool bz_ready = false;
  bool stream_ended = false;  // the compressed stream said it ends
  bool finished = false;      // the end checks ran
  // No more than the run holds: a small member costs no piece of the largest size.
  std::vector<uint8_t> in =
      std::vector<uint8_t>(static_cast<size_t>(std::clamp<int64_t>(length, 1, kInputPiece)));
  size_t in_pos = 0;
  size_t in_len = 0;
  uLong crc = crc32(0, nullptr, 0);
};

uint8_t ZipMemberDecoder::State::ReadLocalHeader() {
  uint8_t check_byte = static_cast<uint8_t>(layout.Crc32 >> 24);
  uint8_t fixed[30];
  const int64_t saved = parent.Position();
  if (ReadRun(fixed, 30) == 30 && ByteReader(fixed, 30).LE32(0) == kZipLocalSignature) {
    const auto h = DecodeZipFileHeader(std::span(fixed).subspan(4));
    method = h->Method == kZipMethodAES && layout.Encryption >= zeAES128
                 ? static_cast<uint16_t>(layout.Method)
                 : h->Method;
    // The password check byte: the high byte of the DOS time when the sizes follow the data,
    // else the high byte of the local header's CRC.
    if ((h->Flags & kZipFlagDescriptor) != 0) {
      check_byte = static_cast<uint8_t>(h->FileTime >> 8);
    } else {
      check_byte = static_cast<uint8_t>(h->Crc32 >> 24);
      // A data info loaded from a record does not keep the CRC: the header's counts then.
      if (!layout.CrcChecked && layout.Encryption == zePKWARE) {
        layout.Crc32 = h->Crc32;
        layout.CrcChecked = true;
      }
    }
    at = h->DataOffset();
  } else {
    at = 0;  // a run of raw data
    method = static_cast<uint16_t>(layout.Method);
  }
  parent.SetPosition(saved);
  return check_byte;
}

bool ZipMemberDecoder::State::OpenPkware(const std::string& password, uint8_t check_byte) {
  std::array<uint8_t, 12> header{};
  auto decoder = std::make_unique<ZipCryptoDecoder>(password);
  // Read before the decoder is set: CheckHeader decrypts the header itself.
  const bool whole = ReadRun(header.data(), 12) == 12;
  pkware = std::move(decoder);
  return whole && pkware->CheckHeader(header, check_byte);
}

bool ZipMemberDecoder::State::OpenAes(const std::string& password) {
  const int32_t strength = layout.Encryption - 1;
  const int32_t salt_length = ZipAesDecoder::SaltLength(strength);
  std::array<uint8_t, 18> salt_and_verifier{};
  auto decoder = std::make_unique<ZipAesDecoder>();
  const bool ok =
      ReadRun(salt_and_verifier.data(), salt_length + 2) == salt_length + 2 &&
      decoder->Init(password, strength,
                    std::span(salt_and_verifier.data(), static_cast<size_t>(salt_length)),
                    std::span<const uint8_t, 2>(salt_and_verifier.data() + salt_length, 2));
  if (!ok) return false;
  aes = std::move(decoder);
  length = std::max<int64_t>(at, length - kAesMacLength);
  return true;
}

bool ZipMemberDecoder::State::StartDecoder() {
  if (method == kZipMethodDeflated) {
    z_ready = inflateInit2(z.get(), -15) == Z_OK;
    restartable = z_ready && layout.Encryption == zeNone;
    Mark(0);
  } else if (method == kZipMethodBzip2) {
    bz_ready = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
  }
  return method == kZipMethodStored || z_ready || bz_ready;
}

ZipMemberDecoder::ZipMemberDecoder(TStream& parent, const ZipMemberLayout& layout,
                                   const std::string& password)
    : FState(std::make_unique<State>(parent, layout)) {
  State& s = *FState;
  const uint8_t check_byte = s.ReadLocalHeader();
  if (!ZipMethodDecodable(s.method)) {
    Fail(ZipDecodeStatus::kMethodNotSupported,
         fmt::format("compression method {} ({}) is not supported", s.method,
                     ZipMethodName(s.method)));
    return;
  }
  if (layout.Encryption != zeNone && password.empty()) {
    Fail(ZipDecodeStatus::kNoPassword, "the member is encrypted and no password was given");
    return;
  }
  const bool opened = layout.Encryption == zePKWARE   ? s.OpenPkware(password, check_byte)
                      : layout.Encryption >= zeAES128 ? s.OpenAes(password)
                                                      : true;
  if (!opened) {
    Fail(ZipDecodeStatus::kWrongPassword, "the password does not open the member");
    return;
  }
  if (!s.StartDecoder()) Fail(ZipDecodeStatus::kBroken, "the decoder could not be set up");
}

ZipMemberDecoder::~ZipMemberDecoder() = default;

int32_t ZipMemberDecoder::Read(void* buffer, int32_t count) {
  State& s = *FState;
  if (FStatus != ZipDecodeStatus::kOk || s.finished || count < 0) return 0;
  const uint64_t stated = s.layout.UncompressedSize;
  const auto left = static_cast<int64_t>(std::min<uint64_t>(
      stated - std::min<uint64_t>(stated, static_cast<uint64_t>(FProduced)), INT32_MAX));
  const auto want = static_cast<int32_t>(std::min<int64_t>(count, left));
  auto* out = static_cast<uint8_t*>(buffer);
  const int32_t done = s.method == kZipMethodStored ? CopyStored(out, want) : Expand(out, want);
  FProduced += done;
  if (FStatus == ZipDecodeStatus::kOk && static_cast<uint64_t>(FProduced) == stated &&
      !s.finished) {
    CheckEnd();
  }
  return done;
}

void ZipMemberDecoder::Fail(ZipDecodeStatus status, const std::string& what) {
  FStatus = status;
  FMessage = fmt::format("ZIP member at offset {}: {}", FState->layout.Start, what);
}

void ZipMemberDecoder::FailData(const std::string& what) {
  const bool encrypted = FState->layout.Encryption != zeNone;
  Fail(encrypted ? ZipDecodeStatus::kWrongPassword : ZipDecodeStatus::kBroken,
       encrypted ? "the password is wrong or " + what : what);
}

void ZipMemberDecoder::FailShort(int32_t done) {
  FailData(fmt::format("the data end after {} of {} bytes", FProduced + done,
                       FState->layout.UncompressedSize));
}

int32_t ZipMemberDecoder::CopyStored(uint8_t* out, int32_t want) {
  State& s = *FState;
  int32_t done = 0;
  while (done < want) {
    if (!s.Refill()) {
      FailShort(done);
      break;
    }
    const size_t n = std::min<size_t>(s.Unread(), static_cast<size_t>(want - done));
    std::memcpy(out + done, s.in.data() + s.in_pos, n);
    s.crc = crc32_z(s.crc, out + done, n);
    s.in_pos += n;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t ZipMemberDecoder::Expand(uint8_t* out, int32_t want) {
  State& s = *FState;
  int32_t done = 0;
  while (done < want) {
    if (s.stream_ended) {
      FailShort(done);
      break;
    }
    // The decoder may still hold output when the input is used up (the rest of a match).
    const bool input_ended = s.Unread() == 0 && !s.Refill();
    const State::Step step = s.Decode(out + done, static_cast<size_t>(want - done));
    if (step.end == State::StepEnd::kStreamEnd) s.stream_ended = true;
    s.crc = crc32_z(s.crc, out + done, step.made);
    FDecoded += static_cast<int64_t>(step.made);
    done += static_cast<int32_t>(step.made);
    if (step.end == State::StepEnd::kBroken) {
      FailData(fmt::format("the {} data are broken after {} bytes",
                           s.method == kZipMethodDeflated ? "deflate" : "bzip2", FProduced + done));
      break;
    }
    if (s.method == kZipMethodDeflated && step.made > 0) s.Mark(FProduced + done);
    if (step.made == 0 && !s.stream_ended && input_ended) {
      FailShort(done);
      break;
    }
  }
  return done;
}

void ZipMemberDecoder::CheckEnd() {
  State& s = *FState;
  s.finished = true;
  CheckDataEnd();
  if (FStatus == ZipDecodeStatus::kOk && s.layout.CrcChecked &&
      static_cast<uint32_t>(s.crc) != s.layout.Crc32) {
    FailData(fmt::format("the CRC-32 {:08X} of the data is not the stated {:08X}",
                         static_cast<uint32_t>(s.crc), s.layout.Crc32));
  }
  if (FStatus == ZipDecodeStatus::kOk && s.aes && !s.layout.CrcChecked) CheckMac();
}

void ZipMemberDecoder::CheckDataEnd() {
  State& s = *FState;
  const uint64_t stated = s.layout.UncompressedSize;
  if (s.method == kZipMethodStored) {
    if (s.Unread() > 0 || s.at < s.length) {
      FailData(fmt::format("the data run past the stated size of {} bytes", stated));
    }
    return;
  }
  // A compressed stream must say it ends without making another byte.
  while (!s.stream_ended) {
    const bool input_ended = s.Unread() == 0 && !s.Refill();
    uint8_t extra = 0;
    const State::Step step = s.Decode(&extra, 1);
    if (step.made > 0 || step.end == State::StepEnd::kBroken) {
      FailData(fmt::format("the data run past the stated size of {} bytes", stated));
      return;
    }
    if (step.end == State::StepEnd::kStreamEnd) return;
    if (input_ended) {
      FailData(fmt::format("the data do not end at the stated size of {} bytes", stated));
      return;
    }
  }
}

void ZipMemberDecoder::CheckMac() {
  State& s = *FState;
  // The MAC covers all ciphertext, also what the decoder did not need.
  while (s.at < s.length) {
    s.in_pos = s.in_len = 0;
    if (!s.Refill()) break;
  }
  std::array<uint8_t, kAesMacLength> mac{};
  if (!s.parent.ReadExactAt(s.layout.Start + s.length, mac.data(), mac.size()) ||
      !s.aes->CheckMac(mac)) {
    FailData("the data fail their authentication code");
  }
}

int64_t ZipMemberDecoder::Skip(int64_t count) {
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min<int64_t>(count, kSkipPiece)));
  int64_t skipped = 0;
  while (skipped < count) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(count - skipped, kSkipPiece));
    const int32_t got = Read(scratch.data(), want);
    if (got <= 0) break;
    skipped += got;
  }
  return skipped;
}

bool ZipMemberDecoder::Resume(int64_t position) {
  State& s = *FState;
  if (FStatus != ZipDecodeStatus::kOk || !s.restartable) return false;
  const auto after = std::upper_bound(
      s.restarts.begin(), s.restarts.end(), position,
      [](int64_t value, const std::unique_ptr<State::Restart>& r) { return value < r->produced; });
  if (after == s.restarts.begin()) return false;
  const State::Restart& r = **std::prev(after);
  // The present position serves as well when it lies between the point and the target.
  if (r.produced <= FProduced && FProduced <= position) return false;
  auto z = std::make_unique<z_stream>();
  if (inflateCopy(z.get(), r.z.get()) != Z_OK) return false;
  inflateEnd(s.z.get());
  s.z = std::move(z);
  s.at = r.input_at;
  s.in_pos = s.in_len = 0;
  s.crc = r.crc;
  s.stream_ended = false;
  s.finished = false;
  FProduced = r.produced;
  return true;
}

ZipDecodeStatus ZipMemberDecoder::Verify() {
  std::vector<uint8_t> scratch(kSkipPiece);
  while (Read(scratch.data(), kSkipPiece) > 0) {
  }
  // A member of 0 bytes (or one read to its end) runs its end checks on this call.
  Read(scratch.data(), 0);
  return FStatus;
}

}  // namespace ds
