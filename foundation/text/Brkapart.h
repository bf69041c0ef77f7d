#pragma once
// TBrkApart: splits a text at a separator into parts and joins parts back with it. One thread
// at a time.
#include <cstdint>
#include <string>
#include <vector>

namespace ds {

class TBrkApart {
 public:
  // The separator is " " and empty parts are dropped until set otherwise.
  TBrkApart() = default;

  // The separator, of any length; an empty one never matches.
  void SetSeparator(const std::string& astr) { FBreakString = astr; }
  // Replaces the parts by those of astr, in order. Empty parts are kept only with
  // AllowEmptyString.
  void BreakApart(const std::string& astr);
  // Joins the parts with the separator into the base text and returns it: empty for no
  // parts, else the first part, then separator and part for every further part (empty ones
  // only with AllowEmptyString).
  const std::string& ReverseBreakApart();

  // The part numbered anumber from 1; empty when anumber is below 1 or above Count.
  std::string GetString(int32_t anumber) const;
  int32_t Count() const { return static_cast<int32_t>(FStringList.size()); }
  // The parts; callers may change them before joining.
  std::vector<std::string>& Strings() { return FStringList; }
  bool AllowEmptyString() const { return FAllowEmptyString; }
  void SetAllowEmptyString(bool value) { FAllowEmptyString = value; }

 private:
  std::string FBaseString;
  std::string FBreakString = " ";
  bool FAllowEmptyString = false;
  std::vector<std::string> FStringList;
};

}  // namespace ds
