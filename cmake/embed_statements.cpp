// Build tool: turns the "-- name: X :kind" blocks of .sql files into named
// statement constants, so the C++ never retypes the SQL:
//   inline constexpr ::kestrova::pg::Statement kX{"X", R"sql(<text>)sql", N, slow, readOnly};
// N is the highest $n of the text, against which the query layer checks the
// parameters it binds when it is compiled. The name comment stays part of the
// text sent to the server. Comment lines of a block mark the statement:
//   -- pool: slow        a search the pool keeps off shared connections
//   -- pool: read-only   a statement that changes nothing, run again when
//                        its connection broke
// kAll lists every statement, for the tests that go through all of them.
#include <cctype>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The highest $n outside comments, string literals and quoted identifiers.
std::size_t HighestParameter(const std::string& text) {
  std::size_t highest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      i = text.find('\n', i);
      if (i == std::string::npos) {
        break;
      }
    } else if (ch == '\'' || ch == '"') {
      i = text.find(ch, i + 1);
      if (i == std::string::npos) {
        break;
      }
    } else if (ch == '$' && i + 1 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
               (i == 0 || (std::isalnum(static_cast<unsigned char>(text[i - 1])) == 0 &&
                           text[i - 1] != '_'))) {
      std::size_t n = 0;
      while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0) {
        n = n * 10 + static_cast<std::size_t>(text[++i] - '0');
      }
      highest = n > highest ? n : highest;
    }
  }
  return highest;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: embed_statements OUTPUT INPUT.sql...\n";
    return 2;
  }
  std::ostringstream out;
  out << "// Generated from internal/database/queries/*.sql; do not edit.\n#pragma once\n\n"
      << "#include \"internal/platform/pg/dbtx.hpp\"\n\n"
      << "namespace kestrova::database::statements {\n";
  const std::regex header(R"(^-- name: ([A-Za-z0-9_]+) :(one|many|exec)\s*$)");
  std::set<std::string> names;
  std::vector<std::string> order;
  std::string name;
  std::string text;
  bool slow = false;
  bool readOnly = false;
  auto flush = [&] {
    if (name.empty()) {
      return;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == ';')) {
      text.pop_back();
    }
    out << "\ninline constexpr ::kestrova::pg::Statement k" << name << "{\"" << name
        << "\", R\"sql(" << text << ")sql\", " << HighestParameter(text) << ", "
        << (slow ? "true" : "false") << ", " << (readOnly ? "true" : "false") << "};\n";
    name.clear();
    slow = false;
    readOnly = false;
    text.clear();
  };
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::cerr << "embed_statements: cannot read " << argv[i] << "\n";
      return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      std::smatch m;
      if (std::regex_match(line, m, header)) {
        flush();
        name = m[1];
        order.push_back(name);
        if (!names.insert(name).second) {
          std::cerr << "embed_statements: duplicate statement " << name << "\n";
          return 1;
        }
        text = line + "\n";
      } else if (!name.empty()) {
        if (line.starts_with("-- pool:")) {
          if (line == "-- pool: slow") {
            slow = true;
          } else if (line == "-- pool: read-only") {
            readOnly = true;
          } else {
            std::cerr << "embed_statements: " << name << ": unknown mark \"" << line << "\"\n";
            return 1;
          }
        }
        text += line + "\n";
      }
    }
    flush();
  }
  out << "\n// Every statement above, in the order of the files.\n"
      << "inline constexpr const ::kestrova::pg::Statement* kAll[] = {";
  for (std::size_t i = 0; i < order.size(); ++i) {
    out << (i == 0 ? "" : ", ") << "&k" << order[i];
  }
  out << "};\n";
  out << "\n}  // namespace kestrova::database::statements\n";
  const std::string generated = out.str();
  std::ifstream existing(argv[1]);
  std::stringstream current;
  current << existing.rdbuf();
  if (current.str() != generated) {
    std::ofstream(argv[1]) << generated;
  }
  return 0;
}
