// Reads the table that "rigscan -list" prints: a header of column names,
// then one row per data type, each column starting where its name does.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace rgtest {

using DataTypeRow = std::map<std::string, std::string>;  // column name -> cell

inline std::vector<DataTypeRow> parseDataTypeList(const std::string& text) {
    static const char* const kColumns[] = {"NAME", "IDENTIFIER", "DISPLAY NAME", "PARENT", "DESCRIPTION"};
    std::istringstream in(text);
    std::string header;
    if (!std::getline(in, header)) return {};
    std::vector<std::size_t> starts;
    for (const char* column : kColumns) starts.push_back(header.find(column));
    std::vector<DataTypeRow> rows;
    for (std::string line; std::getline(in, line);) {
        DataTypeRow row;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            if (starts[i] == std::string::npos || starts[i] >= line.size()) continue;
            std::string cell = line.substr(starts[i], i + 1 < starts.size() ? starts[i + 1] - starts[i] : std::string::npos);
            while (!cell.empty() && cell.back() == ' ') cell.pop_back();
            row[kColumns[i]] = cell;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The identifiers of the listed data types, in their order.
inline std::vector<std::string> listedIdentifiers(const std::string& text) {
    std::vector<std::string> identifiers;
    for (const DataTypeRow& row : parseDataTypeList(text)) identifiers.push_back(row.count("IDENTIFIER") ? row.at("IDENTIFIER") : "");
    return identifiers;
}

}  // namespace rgtest
