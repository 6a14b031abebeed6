#include "browser/page_reading.h"

#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"

namespace qv::browser {
namespace {

Json metric(const std::string& name, Json value) { return Json{{"name", name}, {"value", std::move(value)}}; }

TEST(PerformanceMetrics, AcceptsFiniteNamedNumbersUpToTheLimit) {
  Json many = Json::array();
  for (int i = 0; i < 130; ++i) many.push_back(metric("m" + std::to_string(i), i));
  const Json reduced = reduce_performance_metrics(Json{{"metrics", many}});
  EXPECT_EQ(reduced.size(), 128u);
  EXPECT_TRUE(reduced.contains("m127"));
  EXPECT_FALSE(reduced.contains("m128"));

  const Json mixed = reduce_performance_metrics(
      Json{{"metrics", Json::array({metric(std::string(80, 'a'), 1), metric(std::string(81, 'b'), 2), metric("s", "3"),
                                    Json{{"value", 4}}, metric("int", 5), metric("dup", 1), metric("dup", 2)})}});
  EXPECT_TRUE(mixed.contains(std::string(80, 'a')));
  EXPECT_FALSE(mixed.contains(std::string(81, 'b')));
  EXPECT_FALSE(mixed.contains("s"));
  EXPECT_EQ(json::write_compact(mixed["int"]), "5.0");
  EXPECT_EQ(mixed["dup"], 2.0);
  EXPECT_EQ(reduce_performance_metrics(Json::object()), Json::object());
}

Json ax_node(const char* role, Json name = nullptr, Json backend = nullptr, bool ignored = false) {
  Json node{{"role", Json{{"value", role}}}};
  if (!name.is_null()) node["name"] = Json{{"value", std::move(name)}};
  if (!backend.is_null()) node["backendDOMNodeId"] = std::move(backend);
  if (ignored) node["ignored"] = true;
  return node;
}

TEST(DomOutline, KeepsOutlineRolesBoundedAndSaysWhenCut) {
  const Json reduced = reduce_dom_outline(Json{
      {"nodes", Json::array({ax_node("button", "ok", 42, true), ax_node("generic"), ax_node("Button"), ax_node("list"),
                             ax_node("button", "a\nb", 42), ax_node("link", nullptr, -1), ax_node("img", "i", 4.5)})}});
  ASSERT_EQ(reduced["nodes"].size(), 3u);
  EXPECT_EQ(json::write_compact(reduced["nodes"][0]), R"({"role":"button","name":"ab","backendDomNodeId":42})");
  EXPECT_EQ(reduced["nodes"][1]["name"], "");
  EXPECT_TRUE(reduced["nodes"][1]["backendDomNodeId"].is_null());
  EXPECT_TRUE(reduced["nodes"][2]["backendDomNodeId"].is_null());
  EXPECT_EQ(reduced["truncated"], false);

  const auto tree = [](int kept, int others) {
    Json nodes = Json::array();
    for (int i = 0; i < kept; ++i) nodes.push_back(ax_node("button"));
    for (int i = 0; i < others; ++i) nodes.push_back(ax_node("generic"));
    return Json{{"nodes", nodes}};
  };
  const struct {
    int kept, others;
    std::size_t size;
    bool truncated;
  } cases[] = {{150, 350, 150, false}, {200, 1, 200, true}, {200, 0, 200, false}, {250, 0, 200, true}};
  for (const auto& c : cases) {
    const Json outline = reduce_dom_outline(tree(c.kept, c.others));
    EXPECT_EQ(outline["nodes"].size(), c.size) << c.kept << "+" << c.others;
    EXPECT_EQ(outline["truncated"], c.truncated) << c.kept << "+" << c.others;
  }
}

TEST(Screenshot, ReturnsTheImageTextWithinTheLimit) {
  EXPECT_EQ(screenshot_parameters().size(), 65u);
  const Json ok = screenshot_result(Json{{"data", std::string(kMaxScreenshotBase64, 'A')}}, "s1", 9);
  EXPECT_EQ(ok["mime"], "image/png");
  EXPECT_EQ(ok["capturedAt"], 9);
  EXPECT_EQ(ok["browserSessionId"], "s1");
  EXPECT_EQ(screenshot_result(Json{{"data", ""}}, "s1", 9)["dataBase64"], "");
  try {
    screenshot_result(Json{{"data", std::string(kMaxScreenshotBase64 + 1, 'A')}}, "s1", 9);
    FAIL() << "an image over the limit was returned";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "A screenshot excedeu o limite seguro de 6 MiB.");
  }
  for (const Json& answer : {Json::object(), Json{{"data", 1}}}) {
    try {
      screenshot_result(answer, "s1", 9);
      FAIL() << answer.dump();
    } catch (const AppError& error) {
      EXPECT_EQ(error.message, "Ocorreu um erro inesperado.");
    }
  }
}

TEST(ElementPick, ConfigurationIsCompactWithKeysInOrder) {
  EXPECT_EQ(
      json::write_compact(element_pick_configuration()),
      R"({"highlightConfig":{"borderColor":{"a":0.95,"b":94,"g":197,"r":34},"contentColor":{"a":0.16,"b":94,"g":197,"r":34},"showAccessibilityInfo":true,"showInfo":true},"mode":"searchForNode"})");
}

TEST(ElementAttributes, AllowListRedactionAndLimits) {
  const auto kept = sanitize_element_attributes(Json::array(
      {"ID", "main", "Class", "a  b", "style", "x", "data-k", "v", "onclick", "y", "value", "hunter2", "aria-token-ref",
       "t", "href", "https://h/?code=1&q=2", "title", std::string(400, 't'), "dangling"}));
  EXPECT_EQ(kept.at("id"), "main");
  EXPECT_EQ(kept.at("class"), "a  b");
  EXPECT_EQ(kept.at("aria-token-ref"), "[REDACTED]");
  EXPECT_EQ(kept.at("href"), "https://h/?code=%5BREDACTED%5D&q=2");
  EXPECT_EQ(kept.at("title"), std::string(300, 't') + "…");
  EXPECT_EQ(kept.size(), 5u);

  EXPECT_EQ(sanitize_element_attributes(Json::array({"id", "a", "ID", "b"})).at("id"), "b");
  Json forty_one = Json::array();
  for (int i = 0; i < 40; ++i) forty_one.insert(forty_one.end(), {Json("data-" + std::to_string(i)), Json(1)});
  forty_one.insert(forty_one.end(), {"id", "late"});
  EXPECT_TRUE(sanitize_element_attributes(forty_one).empty());
}

TEST(SelectedElement, DescribesTheNodeFromTheThreeAnswers) {
  const Json described{
      {"node", Json{{"localName", "DIV"}, {"attributes", Json::array({"ID", "main", "Class", "a  b", "style", "x"})}}}};
  const Json ax{{"nodes", Json::array({Json{{"role", Json{{"value", std::string(150, 'r')}}},
                                            {"name", Json{{"value", "Na\tme"}}}}})}};
  const Json box{{"model", Json{{"border", Json::array({5, 0, 10, 5, 5, 10, 0, 5})}}}};
  const Json element = describe_selected_element(7, described, ax, box);
  EXPECT_EQ(element["tag"], "div");
  EXPECT_EQ(element["id"], "main");
  EXPECT_EQ(element["classes"], Json::array({"a", "b"}));
  EXPECT_EQ(element["role"], std::string(100, 'r'));
  EXPECT_EQ(element["accessibleName"], "Name");
  EXPECT_EQ(element["snippet"], "<div id=\"main\" class=\"a  b\">");
  EXPECT_EQ(json::write_compact(element["bounds"]), R"({"x":0.0,"y":0.0,"width":10.0,"height":10.0})");
  EXPECT_EQ(element["backendDomNodeId"], 7);

  const Json text_node = describe_selected_element(8, Json{{"node", Json{{"localName", ""}}}}, std::nullopt,
                                                   Json{{"model", Json{{"border", Json::array({0, 0, 1, 1, 2, 2})}}}});
  EXPECT_EQ(text_node["tag"], "");
  EXPECT_EQ(text_node["snippet"], "<>");
  EXPECT_TRUE(text_node["id"].is_null());
  EXPECT_TRUE(text_node["role"].is_null());
  EXPECT_TRUE(text_node["bounds"].is_null());
  EXPECT_EQ(text_node["attributes"], Json::object());

  EXPECT_EQ(describe_selected_element(1, Json{{"nodeName", "DIV"}}, std::nullopt, std::nullopt)["tag"], "div");
  EXPECT_EQ(describe_selected_element(1, Json{{"localName", 3}}, std::nullopt, std::nullopt)["tag"], "element");

  Json many_classes;
  std::string words;
  for (int i = 0; i < 25; ++i) words += "c" + std::to_string(i) + " ";
  const Json classy = describe_selected_element(
      1, Json{{"localName", "p"}, {"attributes", Json::array({"class", words})}}, std::nullopt, std::nullopt);
  EXPECT_EQ(classy["classes"].size(), 20u);
  EXPECT_NE(classy["snippet"].get<std::string>().find("c24"), std::string::npos);
}

}  // namespace
}  // namespace qv::browser
