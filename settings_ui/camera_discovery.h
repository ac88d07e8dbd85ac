#pragma once
#include <string>
#include <vector>

namespace kw {

// "カメラ N" for every camera index from 0 to 9 that opens, in index order.
// Each camera found is released again at once.
std::vector<std::string> find_available_cameras();

}  // namespace kw
