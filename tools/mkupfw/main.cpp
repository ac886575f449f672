#include <cstdio>

int main()
{
    std::fprintf(stderr, "mkupfw: not built yet\n");
    return 1;
}
