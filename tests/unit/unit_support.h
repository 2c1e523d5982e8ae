// Helpers shared by the unit tests.
#pragma once

#include <cstring>
#include <string>

// A regular expression matching exactly the one line `text` on stderr.
inline std::string exact_line(const std::string& text)
{
    std::string re = "^";
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c))
            re += '\\';
        re += c;
    }
    return re + "\n$";
}
