#pragma once
// The labelled photos of the shared test data (faces/manifest.csv).

#include <filesystem>
#include <string>
#include <vector>

namespace kw::test {

struct LabelledPhoto {
    std::string file;
    std::filesystem::path path;
    int faces = 0;
    int frontal = 0;
    int profile = 0;
};

// Every row of faces/manifest.csv under testdata_dir(); fails the calling test
// (empty result) when the file is missing or a row is malformed.
std::vector<LabelledPhoto> read_face_manifest();

// A photo that any face counter must read as at least one face: exactly one
// face, and that one seen from the front.
inline bool single_frontal(const LabelledPhoto& p) { return p.faces == 1 && p.frontal == 1; }

}  // namespace kw::test
