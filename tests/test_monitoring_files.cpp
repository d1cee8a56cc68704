// The Grafana dashboard and the Prometheus alert rules shipped in packaging/
// ask only for series the server exports: every metric name in their
// queries is one the metrics text writes, and every label value they match
// by name is one it writes for that metric.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "status_fixture.hpp"

#ifdef QUORVANE_SOURCE_DIR
namespace quorvane::test {
namespace {

// The series of a metrics text: metric name -> label name -> values.
using Exported = std::map<std::string, std::map<std::string, std::set<std::string>>>;

Exported ExportedSeries(const std::string& text) {
  Exported exported;
  std::istringstream lines(text);
  const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto end = line.find_first_of("{ ");
    auto& labels = exported[line.substr(0, end)];
    if (end == std::string::npos || line[end] != '{') continue;
    const std::string inside = line.substr(end + 1, line.find('}') - end - 1);
    for (std::sregex_iterator it(inside.begin(), inside.end(), label), last; it != last; ++it) {
      labels[(*it)[1]].insert((*it)[2]);
    }
  }
  return exported;
}

// What is wrong with one query: a metric name the server does not export, a
// label value it never writes for that metric, or no metric at all. `up`
// is Prometheus' own; job and instance are the labels it adds; a value
// that starts with $ is the dashboard's variable.
std::vector<std::string> QueryProblems(const std::string& query, const Exported& exported) {
  std::vector<std::string> problems;
  const std::regex selector(R"re(\b([a-zA-Z_:][a-zA-Z0-9_:]*)\s*(\{[^}]*\})?)re");
  const std::regex matcher(R"re(([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!=|!~|=)\s*"([^"]*)")re");
  const std::regex plain("[a-zA-Z0-9_]+");
  bool any_metric = false;
  for (std::sregex_iterator it(query.begin(), query.end(), selector), last; it != last; ++it) {
    const std::string name = (*it)[1];
    const bool ours = name.starts_with("quorvane_") || name.starts_with("process_");
    if (name == "up") any_metric = true;
    if (!ours) continue;
    const auto metric = exported.find(name);
    if (metric == exported.end()) {
      problems.push_back("not exported: " + name);
      continue;
    }
    any_metric = true;
    const std::string braces = (*it)[2];
    for (std::sregex_iterator m(braces.begin(), braces.end(), matcher), none; m != none; ++m) {
      const std::string label = (*m)[1], op = (*m)[2], value = (*m)[3];
      if (label == "job" || label == "instance" || value.starts_with("$")) continue;
      if (op != "=" && op != "=~") continue;
      std::vector<std::string> wanted;  // the alternatives of a regex, each a plain word
      std::istringstream parts(value);
      for (std::string part; std::getline(parts, part, '|');) {
        if (op == "=" || std::regex_match(part, plain)) wanted.push_back(part);
      }
      const auto labels = metric->second.find(label);
      for (const auto& v : wanted) {
        if (labels == metric->second.end() || !labels->second.contains(v)) {
          problems.push_back(name + " has no " + label + "=\"" + v + "\"");
        }
      }
    }
  }
  if (!any_metric && problems.empty()) problems.push_back("no metric in: " + query);
  return problems;
}

Exported Fixture() {
  return ExportedSeries(web::MetricsText(FixtureMetrics()));
}

std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MonitoringFiles, QueryCheckFindsWhatIsNotExported) {
  struct Case {
    const char* query;
    std::size_t problems;
  } cases[] = {
      {R"(sum by (reason) (increase(quorvane_drops_total{reason=~"lag|output_limit"}[5m])))", 0},
      {R"(up{job="quorvane"} == 0)", 0},
      {R"(quorvane_build_info{job="quorvane",instance=~"$instance"})", 0},
      {R"(rate(process_cpu_seconds_total[1m]))", 0},
      {R"(quorvane_player_count)", 1},                              // a name never written
      {R"(quorvane_drops_total{reason="lagged"})", 1},              // a label value never written
      {R"(quorvane_drops_total{reason=~"lag|timeout"})", 1},        // one alternative never written
      {R"(quorvane_connections{state="registered",kind="1"})", 1},  // a label the metric lacks
      {R"(rate(quorvan_writes_total[1m]))", 1},                     // no metric at all
  };
  const Exported exported = Fixture();
  for (const auto& c : cases) {
    const auto problems = QueryProblems(c.query, exported);
    EXPECT_EQ(problems.size(), c.problems) << c.query << ": " << ::testing::PrintToString(problems);
  }
}

TEST(MonitoringFiles, DashboardQueriesUseExportedSeries) {
  const auto dashboard =
      nlohmann::json::parse(ReadSource("packaging/quorvane-server-dashboard.json"));
  const Exported exported = Fixture();
  std::vector<std::string> queries;
  for (const auto& panel : dashboard.at("panels")) {
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      queries.push_back(target.at("expr").get<std::string>());
    }
  }
  for (const auto& variable : dashboard.at("templating").at("list")) {
    if (variable.at("type") == "query") queries.push_back(variable.at("definition"));
  }
  EXPECT_GE(queries.size(), 20u);
  for (const auto& query : queries) {
    for (const auto& problem : QueryProblems(query, exported)) ADD_FAILURE() << problem;
  }
}

TEST(MonitoringFiles, AlertRulesUseExportedSeries) {
  // Each rule's expression is on its own `expr:` line.
  std::istringstream lines(ReadSource("packaging/quorvane-server-alerts.yml"));
  const Exported exported = Fixture();
  int rules = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("expr: ");
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    ++rules;
    for (const auto& problem : QueryProblems(line.substr(at + 6), exported)) {
      ADD_FAILURE() << problem;
    }
  }
  EXPECT_EQ(rules, 6);
}

}  // namespace
}  // namespace quorvane::test
#endif  // QUORVANE_SOURCE_DIR
