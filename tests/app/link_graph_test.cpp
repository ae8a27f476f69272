// The areas under src/ include each other exactly as the top CMakeLists declares: an include
// of an undeclared area would build today only through some other area's link line, and a
// declared but unused link hides what an area really depends on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Graph = std::map<std::string, std::set<std::string>>;

Graph declared_graph() {
  Graph graph;
  std::ifstream in(ZORVANE_LINK_GRAPH_FILE);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto& deps = graph[line.substr(0, colon)];
    std::stringstream rest(line.substr(colon + 1));
    for (std::string dep; std::getline(rest, dep, ',');) {
      if (!dep.empty()) deps.insert(dep);
    }
  }
  return graph;
}

// Area -> areas whose headers its sources include, with one example file per edge.
std::map<std::string, std::map<std::string, std::string>> included_graph(const fs::path& src) {
  static const std::regex include_re(R"re(^\s*#\s*include\s*"([a-z_]+)/)re");
  std::map<std::string, std::map<std::string, std::string>> graph;
  for (const auto& area_dir : fs::directory_iterator(src)) {
    if (!area_dir.is_directory()) continue;
    const std::string area = area_dir.path().filename().string();
    auto& uses = graph[area];
    for (const auto& file : fs::recursive_directory_iterator(area_dir.path())) {
      if (!file.is_regular_file()) continue;
      std::ifstream in(file.path());
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, include_re) && m[1] != area &&
            fs::is_directory(src / m[1].str())) {
          uses.emplace(m[1], fs::relative(file.path(), src).string());
        }
      }
    }
  }
  return graph;
}

TEST(LinkGraph, EveryAreaIncludesExactlyTheAreasItDeclares) {
  const Graph declared = declared_graph();
  ASSERT_FALSE(declared.empty()) << "no link graph at " << ZORVANE_LINK_GRAPH_FILE;
  const fs::path src = fs::path(ZORVANE_SOURCE_DIR) / "src";
  for (const auto& [area, uses] : included_graph(src)) {
    auto it = declared.find(area);
    ASSERT_NE(it, declared.end()) << "src/" << area << " is not declared as an area";
    for (const auto& [used, file] : uses) {
      EXPECT_TRUE(it->second.count(used)) << "src/" << file << " includes a header of '" << used
                                          << "', which '" << area << "' does not declare";
    }
    for (const auto& dep : it->second) {
      EXPECT_TRUE(uses.count(dep))
          << "'" << area << "' declares '" << dep << "' but includes none of its headers";
    }
  }
}

}  // namespace
