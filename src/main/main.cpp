#include <cstdio>

int main() {
  std::puts("Vexa Manager");
  return 0;
}
