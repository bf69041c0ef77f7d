#pragma once
// UFDBuilder: the pieces of a UFD extraction for the tests, made without the reader's code:
// the INI description and the "metadata.msgpack" time documents (an encoder of its own, or
// python3-msgpack as an independent writer).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ds::testing {

// One file's members of a metadata document, in order: ("mtime", 1700000000123456789), ...
using UFDMemberList = std::vector<std::pair<std::string, int64_t>>;
// The document: file names below "filesystem<N>" and their members, in order.
using UFDDocument = std::vector<std::pair<std::string, UFDMemberList>>;

// A description whose section names the kind: "[Dumps]\r\n<dump_key>=<dump>\r\n[<section>]
// \r\n<kind_key>=<kind>\r\n" (section "FileDump" with kind_key "Type", or "General" with
// "ExtractionType").
std::string UFDDescription(const std::string& dump, const std::string& kind,
                           const std::string& section = "FileDump",
                           const std::string& kind_key = "Type",
                           const std::string& dump_key = "FileDump");

// The document as MessagePack: a map of str keys to maps of str keys to int64 values (the
// smallest integer form for each value).
std::vector<uint8_t> PackUFDMetadata(const UFDDocument& document);

// True when python3 with its msgpack module is there.
bool HavePythonMsgpack();
// Writes the document to path with python3-msgpack; false when that fails.
bool WriteUFDMetadataWithPython(const std::string& path, const UFDDocument& document);

}  // namespace ds::testing
