# One security-module exchange over a pseudo-terminal: latency after the answer's last byte and
# CPU per exchange. Run: <build>/bench/exchange_bench   (add --require-goals to fail on a miss)
add_executable(exchange_bench ${CMAKE_CURRENT_LIST_DIR}/exchange_bench.cpp)
target_compile_options(exchange_bench PRIVATE -Wall -Wextra)
target_link_libraries(exchange_bench PRIVATE idcard_core pty_peer benchmark::benchmark)
