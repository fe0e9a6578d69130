#include <cstdio>

int main() {
    std::printf("QuorvaneLock 1.0.0\n");
    return 0;
}
