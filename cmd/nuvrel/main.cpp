#include <cstdio>

int main() {
  std::fputs("nuvrel: not built yet\n", stderr);
  return 1;
}
