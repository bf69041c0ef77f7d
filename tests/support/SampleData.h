#pragma once
// Sample data for compression tests, benchmarks and fuzz drivers: deterministic for a seed.
// Header-only, so that benchmarks and fuzz drivers use it without the test framework.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ds {

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// English-like text: words from a small vocabulary, spaces and line ends.
inline std::vector<uint8_t> TextBytes(size_t n, uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "the ",    "drive ", "sector ", "of ",   "and ",   "a ",     "server ", "reads ",  "block ",
      "volume ", "file ",  "system ", "to ",   "is ",    "in ",    "data ",   "client ", "answer ",
      "packet ", "size ",  "with ",   "from ", "table ", "entry ", "index ",  ".\r\n"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const std::string_view w = kWords[rng() % std::size(kWords)];
    for (size_t i = 0; i < w.size() && out.size() < n; ++i)
      out.push_back(static_cast<uint8_t>(w[i]));
  }
  return out;
}

// English-like text of a large vocabulary: about 5000 words, the most frequent the common
// words of English, the rest made of syllables, drawn with Zipf-like frequencies (the word of
// rank r about 1/r as often as the first), in sentences that start with a capital and end
// with a full stop, commas between, and line ends every few sentences.
class EnglishVocabulary {
 public:
  static const EnglishVocabulary& Get() {
    static const EnglishVocabulary vocabulary;
    return vocabulary;
  }
  // The word whose cumulative weight reaches u, 0 <= u < 1.
  std::string_view Pick(double u) const {
    const auto it = std::upper_bound(FCumulative.begin(), FCumulative.end(), u);
    return FWords[std::min<size_t>(static_cast<size_t>(it - FCumulative.begin()),
                                   FWords.size() - 1)];
  }

 private:
  static constexpr size_t kWords = 5000;
  EnglishVocabulary() {
    static constexpr std::string_view kCommon[] = {
        "the",    "of",      "and",     "to",    "a",      "in",     "is",      "that",
        "for",    "it",      "was",     "on",    "with",   "as",     "he",      "be",
        "by",     "at",      "this",    "have",  "from",   "or",     "had",     "not",
        "but",    "they",    "his",     "are",   "were",   "which",  "an",      "all",
        "she",    "their",   "one",     "there", "been",   "we",     "her",     "would",
        "more",   "when",    "will",    "who",   "if",     "no",     "out",     "so",
        "said",   "what",    "up",      "its",   "about",  "into",   "than",    "them",
        "can",    "only",    "other",   "new",   "some",   "could",  "time",    "these",
        "two",    "may",     "then",    "do",    "first",  "any",    "my",      "now",
        "such",   "like",    "our",     "over",  "man",    "me",     "even",    "most",
        "made",   "after",   "also",    "did",   "many",   "before", "must",    "through",
        "back",   "years",   "where",   "much",  "your",   "way",    "well",    "down",
        "should", "because", "each",    "just",  "those",  "people", "how",     "too",
        "little", "state",   "good",    "very",  "make",   "world",  "still",   "own",
        "see",    "men",     "work",    "long",  "get",    "here",   "between", "both",
        "life",   "being",   "under",   "never", "day",    "same",   "another", "know",
        "while",  "last",    "might",   "us",    "great",  "old",    "year",    "off",
        "come",   "since",   "against", "go",    "came",   "right",  "used",    "take",
        "three",  "drive",   "file",    "disk",  "record", "report", "system",  "data"};
    static constexpr std::string_view kOnsets[] = {
        "b", "c",  "d",  "f",  "g",  "h",  "l",  "m",  "n",  "p",  "r",  "s",  "t", "v",
        "w", "st", "tr", "pr", "ch", "th", "sh", "gr", "pl", "br", "cl", "sp", "",  ""};
    static constexpr std::string_view kVowels[] = {"a",  "e",  "i",  "o", "u", "ea",
                                                   "ou", "io", "ai", "e", "a", "o"};
    static constexpr std::string_view kCodas[] = {"",  "",   "",   "n",  "r",  "s", "t",
                                                  "l", "nd", "st", "ng", "ck", "m", "rt"};
    static constexpr std::string_view kSuffixes[] = {"",    "",   "",     "",   "s",   "ed",
                                                     "ing", "ly", "tion", "er", "ment"};
    std::vector<std::string> words(std::begin(kCommon), std::end(kCommon));
    // The words so far, for the check that a made word is new: a set, as sorted inserts into
    // a vector of 5,000 words cost seconds under the sanitizers.
    std::set<std::string, std::less<>> seen(words.begin(), words.end());
    std::mt19937 rng(1);
    while (words.size() < kWords) {
      // Rarer words run longer, as in English.
      const size_t syllables = 1 + rng() % (1 + std::min<size_t>(3, words.size() / 1000));
      std::string w;
      for (size_t i = 0; i < syllables; ++i) {
        w += kOnsets[rng() % std::size(kOnsets)];
        w += kVowels[rng() % std::size(kVowels)];
        w += kCodas[rng() % std::size(kCodas)];
      }
      w += kSuffixes[rng() % std::size(kSuffixes)];
      if (w.size() < 2 || !seen.insert(w).second) continue;
      words.push_back(std::move(w));
    }
    FWords = std::move(words);
    double total = 0;
    FCumulative.resize(FWords.size());
    for (size_t r = 0; r < FWords.size(); ++r) FCumulative[r] = total += 1.0 / (r + 2.7);
    for (double& c : FCumulative) c /= total;
  }
  std::vector<std::string> FWords;
  std::vector<double> FCumulative;
};

inline std::vector<uint8_t> EnglishText(size_t n, uint32_t seed) {
  const EnglishVocabulary& vocabulary = EnglishVocabulary::Get();
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n + 32);
  size_t in_sentence = 0, sentence_length = 0, in_line = 0;
  while (out.size() < n) {
    if (in_sentence == 0) sentence_length = 4 + rng() % 20;
    const std::string_view w = vocabulary.Pick(static_cast<double>(rng()) / 4294967296.0);
    const size_t start = out.size();
    out.insert(out.end(), w.begin(), w.end());
    if (in_sentence == 0) out[start] = static_cast<uint8_t>(out[start] - 'a' + 'A');
    if (++in_sentence == sentence_length) {
      in_sentence = 0;
      out.push_back('.');
      if (++in_line == 1 + rng() % 6) {
        in_line = 0;
        out.push_back('\n');
        continue;
      }
    } else if (rng() % 9 == 0) {
      out.push_back(',');
    }
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

// Runs of one byte, 1 to 600 long, of random values.
inline std::vector<uint8_t> RunBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const uint8_t value = static_cast<uint8_t>(rng());
    for (size_t len = 1 + rng() % 600; len > 0 && out.size() < n; --len) out.push_back(value);
  }
  return out;
}

// The mixed disk every benchmark reads: a third zeros, a third random bytes, a third
// English-like text (EnglishText), in 4096-byte pieces.
inline std::vector<uint8_t> MixedDiskData(size_t n, uint32_t seed) {
  constexpr size_t kPiece = 4096;
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  for (size_t i = 0; out.size() < n; ++i) {
    const size_t len = std::min(kPiece, n - out.size());
    std::vector<uint8_t> piece;
    switch (i % 3) {
      case 0:
        piece.assign(len, 0);
        break;
      case 1:
        // Four bytes from each draw.
        piece.resize(len);
        for (size_t at = 0; at < len; at += 4) {
          const uint32_t r = static_cast<uint32_t>(rng());
          std::memcpy(piece.data() + at, &r, std::min<size_t>(4, len - at));
        }
        break;
      default:
        piece = EnglishText(len, rng());
        break;
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

}  // namespace ds
