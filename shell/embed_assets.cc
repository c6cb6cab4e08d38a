// Build tool: compresses every file of the web interface's output directory
// with Brotli into one blob and writes the C++ asset table that refers to it.
//
//   embed_assets DIR OUT.cc OUT.bin     (DIR "-" gives an empty table)
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string mediaType(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  if (it != types.end()) return it->second;
  if (fs::path(path).filename().string().rfind("LICENSE", 0) == 0)
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string compress(const std::string& data) {
  // The highest quality is slow on large files; those get a little less.
  int quality = data.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "embed_assets: compression failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string sha256Source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Hashes of the inline scripts (script elements without src) of a page.
std::vector<std::string> inlineScriptHashes(const std::string& html) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    size_t close = html.find('>', at);
    if (close == std::string::npos) break;
    std::string tag = html.substr(at, close - at);
    size_t end = html.find("</script>", close);
    if (end == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) {
      out.push_back(sha256Source(html.substr(close + 1, end - close - 1)));
    }
    at = end;
  }
  return out;
}

std::string cString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_assets DIR OUT.cc OUT.bin\n");
    return 2;
  }
  std::string dir = argv[1];
  std::vector<std::string> paths;
  if (dir != "-") {
    if (!fs::is_directory(dir)) {
      std::fprintf(stderr, "embed_assets: %s is not a directory\n", dir.c_str());
      return 1;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) paths.push_back("/" + fs::relative(e.path(), dir).generic_string());
    }
  }
  std::sort(paths.begin(), paths.end());

  std::string blob;
  std::ostringstream table, scripts, html;
  std::vector<std::string> htmlNames;
  int htmlCount = 0;
  for (const auto& p : paths) {
    std::string data = readFile(fs::path(dir) / p.substr(1));
    std::string packed = compress(data);
    table << "    {" << cString(p) << ", " << cString(mediaType(p)) << ", {norvel_assets_blob + "
          << blob.size() << ", " << packed.size() << "}},\n";
    blob += packed;
    std::string ext = fs::path(p).extension().string();
    if (ext == ".js" || ext == ".mjs") scripts << "    " << cString(sha256Source(data)) << ",\n";
    if (ext == ".html") {
      std::string name = "kHtml" + std::to_string(htmlCount++);
      html << "const std::string_view " << name << "[] = {";
      for (const auto& h : inlineScriptHashes(data)) html << cString(h) << ", ";
      html << "\"\"};\n";
      htmlNames.push_back("    {" + cString(p) + ", std::span<const std::string_view>(" + name +
                          ", std::size(" + name + ") - 1)},\n");
    }
  }

  std::ofstream bin(argv[3], std::ios::binary);
  bin << blob;
  std::string binPath = fs::absolute(argv[3]).string();

  std::ofstream cc(argv[2]);
  cc << "// Generated by embed_assets; do not edit.\n#include <iterator>\n\n#include "
        "\"assets.h\"\n\n";
  // The blob joins the object file as read-only data; no multi-megabyte
  // array literal for the compiler to parse.
  cc << "__asm__(\".section .rodata\\n.balign 16\\n.global norvel_assets_blob\\n"
        ".hidden norvel_assets_blob\\nnorvel_assets_blob:\\n.incbin \\\""
     << binPath << "\\\"\\n.byte 0\\n.previous\\n\");\n";
  cc << "extern \"C\" const char norvel_assets_blob[];\n\n";
  cc << "namespace norvel::shell {\nnamespace {\n\n";
  cc << "const Asset kAssets[] = {\n" << table.str() << "    {\"\", \"\", {}}};\n";
  cc << "const std::string_view kScripts[] = {\n" << scripts.str() << "    \"\"};\n";
  cc << html.str();
  cc << "const HtmlHashes kHtml[] = {\n";
  for (const auto& h : htmlNames) cc << h;
  cc << "    {\"\", {}}};\n\n}  // namespace\n\n";
  cc << "const AssetDescriptor& EmbeddedAssets() {\n"
        "  static const AssetDescriptor d{std::span<const Asset>(kAssets, std::size(kAssets) - "
        "1),\n"
        "                                 std::span<const std::string_view>(kScripts, "
        "std::size(kScripts) - 1),\n"
        "                                 std::span<const HtmlHashes>(kHtml, std::size(kHtml) - "
        "1)};\n"
        "  return d;\n}\n\n}  // namespace norvel::shell\n";
  return cc.good() && bin.good() ? 0 : 1;
}
