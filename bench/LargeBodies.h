#pragma once
// The large and hostile print-request bodies the large-body benchmarks post or read: each shape
// repeats one unit until the body holds about the size asked for.

#include <string>
#include <vector>

namespace bench {

struct ShapeCase {
    const char* name;
    std::string body;
};

// Repeats unit behind head until the body holds about size bytes, then closes with tail.
inline std::string Shape(const std::string& head, const std::string& unit, const std::string& tail, size_t size) {
    std::string body = head;
    body.reserve(size + unit.size() + tail.size());
    while (body.size() + unit.size() + tail.size() <= size) body += unit;
    if (!unit.empty() && unit.back() == ',' && body.back() == ',') body.pop_back();
    body += tail;
    return body;
}

// Every shape at about size bytes; "one long string" is the plain string the others are
// compared with.
inline std::vector<ShapeCase> LargeBodyShapes(size_t size) {
    const std::string ctl(1, '\x01');
    return {
        {"mode-2 hex data", Shape(R"({"id":1,"mode":2,"data":")", "1B40", R"("})", size)},
        {"array of ints as a value", Shape(R"({"id":2,"functions":{"printText":[)", "123456,", "]}}", size)},
        {"raw control characters", Shape(R"({"id":3,"functions":{"printText":")", ctl, R"("}})", size)},
        {"array of strings", Shape(R"({"id":4,"functions":{"printText":[)", R"("abcdefgh",)", "]}}", size)},
        {"one long string", Shape(R"({"id":5,"functions":{"printText":")", "x", R"("}})", size)},
        {"mode-1 UTF-8 data", Shape(R"({"id":6,"mode":1,"data":")", "\xc3\xa9", R"("})", size)},
        {"array of ones", Shape(R"({"id":7,"functions":{"printText":[)", "1,", "]}}", size)},
    };
}

}  // namespace bench
