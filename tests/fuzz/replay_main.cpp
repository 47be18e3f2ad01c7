// Runs every file of the given corpus directories (or the given files) through a fuzz
// target once, so builds without libFuzzer still check the corpus as an ordinary test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace
{

int run_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return -1;
    }
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        const std::filesystem::path arg(argv[i]);
        if (!std::filesystem::is_directory(arg, ec)) {
            if (run_file(arg) != 0)
                return 1;
            ++runs;
            continue;
        }
        for (const auto &entry : std::filesystem::directory_iterator(arg, ec)) {
            if (!entry.is_regular_file())
                continue;
            if (run_file(entry.path()) != 0)
                return 1;
            ++runs;
        }
        if (ec) {
            fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
            return 1;
        }
    }
    printf("%d inputs run\n", runs);
    return runs > 0 ? 0 : 1;
}
