# Hex text and CRC-16 of a full-size answer frame, set against the frame's time on the wire.
add_executable(util_bench util_bench.cpp)
target_link_libraries(util_bench PRIVATE idcard_core benchmark::benchmark_main)
