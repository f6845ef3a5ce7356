// Loaded into a program with LD_PRELOAD, this takes the place of the model parser's entry point:
// each parse announces itself on the FIFO named by KOR_PARSE_HOLD_FIFO with one line "<process
// id> <parent process id>" and then never returns, as a parser stuck on a hostile file would.
// Tests use it to act while a parse is known to be under way.

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <assimp/Importer.hpp>

const aiScene* Assimp::Importer::ReadFile(const char*, unsigned int) {
    if (const char* fifo = std::getenv("KOR_PARSE_HOLD_FIFO")) {
        const int descriptor = open(fifo, O_WRONLY | O_CLOEXEC);
        if (descriptor >= 0) {
            char line[64];
            const int length =
                std::snprintf(line, sizeof line, "%d %d\n", static_cast<int>(getpid()), static_cast<int>(getppid()));
            if (write(descriptor, line, static_cast<std::size_t>(length)) != length) {
                // The test sees no announcement and fails on its own time-out.
            }
            close(descriptor);
        }
    }
    for (;;) {
        pause();
    }
}
