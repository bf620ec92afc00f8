# Security-module exchanges over pseudo-terminals, the library beside the simplest readers in
# one run. Run: <build>/bench/exchange_bench
add_executable(exchange_bench ${CMAKE_CURRENT_LIST_DIR}/exchange_bench.cpp)
target_link_libraries(exchange_bench PRIVATE idcard_core sim_reader measure)
