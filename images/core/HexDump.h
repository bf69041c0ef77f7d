#pragma once
// HexDump: the hexadecimal dump a segment sends as a trace memo
// (TFileImageSegment::WriteDebugMemoAsBinary).
//
//   Debugger().SendMemo(event, detail, HexDumpMemo(bytes));
//
// Re-entrant.
#include <cstdint>
#include <span>
#include <string>

namespace ds {

// Per byte " XX"; every 16 bytes the trimmed hex part, " | ", the characters (below 20h and 7Fh
// to BFh as ".", C0h to FFh as the Windows-1252 letters, in UTF-8) and CR; a last short line of
// k bytes is padded by (16 - k) x 3 blanks before " | " and has no CR.
std::string HexDumpMemo(std::span<const uint8_t> bytes);

}  // namespace ds
