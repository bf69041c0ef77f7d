#pragma once
// CellebriteBuilder: hand-made Cellebrite XML reports for the tests, written without the
// reader's code.
#include <string>
#include <utility>
#include <vector>

namespace ds::testing {

// One element below "ReportIndex": its name ("Image", "Movie", or anything else) and its
// child elements with their texts, in order (a child left out is missing from the element).
struct CellebriteElement {
  std::string element = "Image";
  std::vector<std::pair<std::string, std::string>> children;
};

// A child list with the usual members; the texts are taken as given.
CellebriteElement CellebriteItem(const std::string& full_path, const std::string& path,
                                 const std::string& id, const std::string& file_size = "0",
                                 const std::string& element = "Image");

// The report: an XML declaration, then "<ReportIndex>" (or root_name) holding the elements,
// texts escaped for XML.
std::string CellebriteReport(const std::vector<CellebriteElement>& elements,
                             const std::string& root_name = "ReportIndex");

}  // namespace ds::testing
