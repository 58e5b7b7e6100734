// document.xml as the paragraph table of the Word export gives it, written out from the
// table's own fragments, for comparing byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace transcript_export_test::docx_expect {

// Spells out the expected document.xml as plain strings: runs nest inside paragraphs, and the
// finished paragraphs nest inside the whole part. Nothing here escapes, so a caller passes text
// already in its XML form, such as &amp; for an ampersand. The property elements are written even
// when their content is empty, because the result is compared byte for byte and not as parsed XML.
inline std::string p(std::string_view props, std::string_view runs) {
  return "<w:p><w:pPr>" + std::string(props) + "</w:pPr>" + std::string(runs) + "</w:p>";
}
inline std::string r(std::string_view text, std::string_view props = "") {
  return "<w:r><w:rPr>" + std::string(props) + "</w:rPr><w:t xml:space=\"preserve\">" + std::string(text) +
         "</w:t></w:r>";
}

inline const std::string kHeaderProps = "<w:spacing w:after=\"0\"/>";
inline const std::string kLineProps = "<w:spacing w:after=\"120\"/>";
inline const std::string kGrey = "<w:color w:val=\"6E6E6E\"/>";
inline const std::string kBold = "<w:b/>";
inline const std::string kYellow = "<w:highlight w:val=\"yellow\"/>";

inline std::string header_line(std::string_view text) { return p(kHeaderProps, r(text)); }
// The label is joined to the text before the run is built, so both sit in one italic run and not
// two.
inline std::string note(std::string_view text) {
  return p("<w:ind w:left=\"567\"/><w:spacing w:after=\"120\"/>", r("Отметка: " + std::string(text), "<w:i/>"));
}
inline const std::string kDisclaimerParagraph =
    p("<w:spacing w:before=\"240\" w:after=\"240\"/>",
      r("Расшифровка сделана автоматически программой Dumvel и может содержать ошибки — сверяйте её с аудиозаписью.",
        "<w:i/><w:color w:val=\"6E6E6E\"/>"));

// The whole part around `body` (the header lines, the disclaimer and the segments).
inline std::string document(const std::string& body) {
  // The leading std::string makes the first + a string concatenation; two bare literals cannot be
  // added. The section properties stay after the body, since WordprocessingML wants them as the
  // last child of w:body.
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         p("<w:jc w:val=\"center\"/><w:spacing w:after=\"240\"/>",
           r("РАСШИФРОВКА АУДИОЗАПИСИ", "<w:b/><w:sz w:val=\"28\"/>")) +
         body +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"850\" w:bottom=\"1134\" "
         "w:left=\"1701\" w:header=\"709\" w:footer=\"709\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
}

}  // namespace transcript_export_test::docx_expect
