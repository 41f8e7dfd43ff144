// The watermark put on recorded pictures: a text template over four fields,
// stored in the site settings (Basic::Watermark).
//
// The template language is a small part of the usual double-brace one:
// literal text, {{.SchoolName}}, {{.Username}}, {{.CurrentTime}} and
// {{.UserSN}} (blanks inside the braces allowed), "{{-" and "-}}" to trim the
// white space before or after an action, and comments {{/* ... */}}. Anything
// else inside the braces, an unclosed action or another field name fails the
// template, and a failed template gives the empty text.
#pragma once

#include <string>
#include <string_view>

#include "internal/model/model.h"

namespace internal::model {

struct Watermark {
  std::string SchoolName{};
  std::string Username{};
  std::string CurrentTime{};
  std::string UserSN{};

  // The template (named "watermark") run on this record; "" when it fails.
  std::string Format(std::string_view tmpl) const;
};

// Format of w with the template stored in basic.
std::string WatermarkContent(const Basic& basic, const Watermark& w);

}  // namespace internal::model
