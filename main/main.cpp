#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::puts("usage: velkin [serve] [options]");
    return 0;
}
