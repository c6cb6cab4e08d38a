// Uniform types: the kinds of data an item can be offered as, in a hierarchy
// ("public.png" is a kind of "public.image", which is a kind of
// "public.data"), with each kind's preferred MIME type and file-name
// extension. The table holds the kinds sharing meets on a desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::share {

class UniformType {
 public:
  // The type of this identifier; null when the identifier is not known.
  static const UniformType* WithIdentifier(std::string_view identifier);
  // The type of a file-name extension (any letter case) among the kinds of
  // data; null when none is known.
  static const UniformType* FromFilenameExtension(std::string_view extension);

  const std::string& Identifier() const { return id_; }
  // True when this type is `other` or one of its kinds.
  bool Conforms(const UniformType& other) const;
  std::optional<std::string> PreferredMIMEType() const;
  std::optional<std::string> PreferredFilenameExtension() const;

  UniformType(std::string id, std::vector<std::string> parents, std::string mime,
              std::vector<std::string> extensions)
      : id_(std::move(id)),
        parents_(std::move(parents)),
        mime_(std::move(mime)),
        extensions_(std::move(extensions)) {}

 private:
  friend struct TypeTable;
  std::string id_;
  std::vector<std::string> parents_;
  std::string mime_;                     // empty: none
  std::vector<std::string> extensions_;  // the first is the preferred one
};

namespace types {
const UniformType& Data();       // public.data
const UniformType& URL();        // public.url
const UniformType& Text();       // public.text
const UniformType& PlainText();  // public.plain-text
const UniformType& FileURL();    // public.file-url
}  // namespace types

}  // namespace norvel::share
