/*
 * Turns faces/manifest.csv into the labelled photos that the vision tests loop over. The header
 * row maps names to positions, so columns may come in any order and extra ones are ignored. A
 * missing file, a missing column or a row of the wrong length records a test failure and returns
 * an empty list, not a partial one.
 */
#include "tests/vision/face_manifest.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace kw::test {
namespace {

// One CSV line; fields may be quoted, with "" for a quote inside.
std::vector<std::string> split_csv_line(const std::string& line) {
    // Starts with one empty field so that back() is valid at once; "a,,b" gives three fields.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Must come before the single-quote case, or a doubled quote would end the field.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace

std::vector<LabelledPhoto> read_face_manifest() {
    const std::filesystem::path dir = testdata_dir() / "faces";
    std::ifstream in(dir / "manifest.csv");
    if (!in) {
        ADD_FAILURE() << "cannot read " << (dir / "manifest.csv");
        return {};
    }
    std::string line;
    std::getline(in, line);
    std::map<std::string, size_t> column;
    const std::vector<std::string> header = split_csv_line(line);
    for (size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    for (const char* name : {"file", "faces", "frontal", "profile"}) {
        if (!column.count(name)) {
            ADD_FAILURE() << "manifest.csv has no column " << name;
            return {};
        }
    }
    std::vector<LabelledPhoto> photos;
    while (std::getline(in, line)) {
        // Skips blank lines, which would otherwise count as rows with one field.
        if (line.empty() || line == "\r") continue;
        const std::vector<std::string> f = split_csv_line(line);
        if (f.size() != header.size()) {
            ADD_FAILURE() << "malformed manifest row: " << line;
            return {};
        }
        LabelledPhoto p;
        // All four names were checked above, so operator[] finds them and adds none.
        p.file = f[column["file"]];
        p.path = dir / p.file;
        p.faces = std::stoi(f[column["faces"]]);
        p.frontal = std::stoi(f[column["frontal"]]);
        p.profile = std::stoi(f[column["profile"]]);
        photos.push_back(p);
    }
    return photos;
}

}  // namespace kw::test
