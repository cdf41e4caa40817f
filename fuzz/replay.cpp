// Runs a fuzz target once on each file named on the command line, so that a
// build without libFuzzer (gcc, valgrind) can reproduce a crash or walk a corpus.
#include "fuzz.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

int replay_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

int replay(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return replay_file(path);
    DIR* directory = ::opendir(path.c_str());
    if (!directory)
        return 1;
    int failures = 0;
    while (const dirent* entry = ::readdir(directory))
        if (entry->d_name[0] != '.')
            failures += replay(path + "/" + entry->d_name);
    ::closedir(directory);
    return failures;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s FILE|DIRECTORY...\n", argv[0]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    int failures = 0;
    for (int i = 1; i < argc; ++i)
        failures += replay(argv[i]);
    std::fprintf(stderr, "replayed %d path(s), %d unreadable\n", argc - 1, failures);
    return failures == 0 ? 0 : 1;
}
