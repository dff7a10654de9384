// The unique part of a new directory's name, shared by the directory backends.
#pragma once

#include <random>
#include <string>

namespace qvn {

// Ten characters from [0-9a-z]: about 52 bits, so a clash (which just draws again) is rare.
inline std::string UniqueNamePart() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, 35);
  std::string part;
  for (int i = 0; i < 10; ++i) part.push_back(kAlphabet[pick(device)]);
  return part;
}

}  // namespace qvn
