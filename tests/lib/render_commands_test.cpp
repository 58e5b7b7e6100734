// report_rendered_html through the real program's command table: only render windows reach
// it, and whatever it is given it answers null.
#include <gtest/gtest.h>

#include "support/app_session.hpp"

namespace {

using framework::Json;

TEST(RenderCommands, ReportsAnswerNullAndOnlyRenderWindowsMayCallIt) {
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  const Json report{{"requestId", "render-0"}, {"html", "<html></html>"}};
  // Nothing waits for these ids: the first, the repeated and the never issued are all dropped.
  for (const Json& args : {report, report, Json{{"requestId", "render-77"}, {"html", ""}}}) {
    auto r = app.call("report_rendered_html", args, "render-0");
    EXPECT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value, nullptr);
  }
  EXPECT_EQ(app.call("report_rendered_html", {{"requestId", "render-0"}}, "render-0").error(),
            "invalid args `html` for command `report_rendered_html`: command report_rendered_html missing required key "
            "html");
  EXPECT_EQ(app.call("report_rendered_html", report).error(), "Command report_rendered_html not allowed by ACL");
  EXPECT_EQ(app.call("report_rendered_html", report, "render-x").error(),
            "Command report_rendered_html not allowed by ACL");
  EXPECT_EQ(app.call("list_cases", Json::object(), "render-0").error(), "Command list_cases not allowed by ACL");
}

}  // namespace
