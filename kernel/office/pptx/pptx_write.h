// The write_pptx tool: a 16:9 deck built from fixed templates and a list of
// slides (title, bullets, speaker notes, cover or content layout).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/registry.h"

namespace norvel::office {

struct pptxSlideSpec {
  std::string title;
  std::vector<std::string> bullets;
  std::string notes;
  std::string layout;
};

tools::Tool writePptxTool();

Result<std::string> buildPptx(const std::vector<pptxSlideSpec>& slides, std::string_view title);
std::string pptxSlideXML(std::string_view title, const std::vector<std::string>& bullets,
                         std::string_view layout);
std::string pptxNotesSlideXML(std::string_view notes);
std::string pptxBulletParagraphs(const std::vector<std::string>& bullets, bool levels);

}  // namespace norvel::office
