# The idcard tool's cases: every command and option against the simulated reader's scenarios,
# the installation, and the examples of the README and docs/. Their scripts and data are
# in tests/tool/.
set(IDCARD_TOOL_TESTS ${CMAKE_CURRENT_LIST_DIR}/tool)
# ---- The tool's cases --------------------------------------------------------------------
# idcard_tool_case(NAME STATUS [REGEX re...] [ABSENT re...] [SIM "words"] [MONITOR] [HOLD]
#                  [EXCLUSIVE_HOLDER] [WITHOUT_SYS_ADMIN] [FREEZE_SIM] [TTY] [STTY "words"] [STDIN text] [INTERRUPT ms]
#                  [INTERRUPT_WHEN re] [AFTER sh] [DESCRIPTORS n] [STDOUT where] [SMALL_FS kb]
#                  [TIMEOUT s]
#                  [PROGRAM target] ARGS ...): runs "idcard ARGS" (or the PROGRAM's) through
# expect.sh, expects exit STATUS, every REGEX to match a line of the output and no ABSENT one
# to. SIM plays "idcard sim words" on a pty of its own and puts its path where ARGS say @DEV@
# (MONITOR: through "idcard monitor"); the other keywords are the expect.sh options of the
# same names.
find_program(IDCARD_BASH bash REQUIRED)
function(idcard_tool_case name status)
  cmake_parse_arguments(PARSE_ARGV 2 C "MONITOR;HOLD;EXCLUSIVE_HOLDER;WITHOUT_SYS_ADMIN;FREEZE_SIM;TTY"
                        "SIM;STTY;STDIN;INTERRUPT;INTERRUPT_WHEN;AFTER;DESCRIPTORS;STDOUT;SMALL_FS;TIMEOUT;PROGRAM"
                        "REGEX;ABSENT;ARGS")
  set(setup "")
  if(DEFINED C_SIM)
    list(APPEND setup --sim "${C_SIM}")
  endif()
  foreach(flag MONITOR HOLD EXCLUSIVE_HOLDER WITHOUT_SYS_ADMIN FREEZE_SIM TTY)
    if(C_${flag})
      string(TOLOWER ${flag} option)
      string(REPLACE "_" "-" option ${option})
      list(APPEND setup --${option})
    endif()
  endforeach()
  foreach(option STTY STDIN INTERRUPT INTERRUPT_WHEN AFTER DESCRIPTORS STDOUT SMALL_FS)
    if(DEFINED C_${option})
      string(TOLOWER ${option} flag)
      string(REPLACE "_" "-" flag ${flag})
      list(APPEND setup --${flag} "${C_${option}}")
    endif()
  endforeach()
  # A regex may hold ';', which a CMake list would split on: kept escaped.
  set(expect "")
  foreach(re IN LISTS C_REGEX)
    string(REPLACE ";" "\\;" re "${re}")
    list(APPEND expect -e "${re}")
  endforeach()
  foreach(re IN LISTS C_ABSENT)
    string(REPLACE ";" "\\;" re "${re}")
    list(APPEND expect -n "${re}")
  endforeach()
  if(NOT C_TIMEOUT)
    set(C_TIMEOUT 30)
  endif()
  if(NOT C_PROGRAM)
    set(C_PROGRAM idcard)
  endif()
  # SIM and MONITOR run the program under test as "PROGRAM sim" and "PROGRAM monitor", so they
  # go with the idcard tool.
  add_test(NAME idcard_tool.${name}
    COMMAND ${IDCARD_BASH} ${IDCARD_TOOL_TESTS}/expect.sh ${setup} ${status} ${expect}
            -- $<TARGET_FILE:${C_PROGRAM}> ${C_ARGS})
  set_tests_properties(idcard_tool.${name} PROPERTIES LABELS tool TIMEOUT ${C_TIMEOUT}
    ENVIRONMENT "IDCARD_EMULATOR=${emulator}" SKIP_RETURN_CODE 77)
endfunction()

# idcard_tool_table(PREFIX ROWS [options of idcard_tool_case]): a case a row of ROWS, each
# "NAME|SIM|STATUS|REGEX|REGEX..." (the regexes hold no '|'; a ';' in one is written "\;", as
# the row is an element of a CMake list), run as
# idcard_tool_case(PREFIX.NAME STATUS SIM "SIM" REGEX ... options).
function(idcard_tool_table prefix rows)
  foreach(row IN LISTS rows)
    string(REPLACE ";" "<semicolon>" row "${row}")
    string(REPLACE "|" ";" row "${row}")
    list(POP_FRONT row case_name scenario status)
    string(REPLACE "<semicolon>" "\\;" row "${row}")
    idcard_tool_case(${prefix}.${case_name} ${status} SIM "${scenario}" REGEX ${row} ${ARGN})
  endforeach()
endfunction()

# A cross build runs the tool through the emulator (words of CMAKE_CROSSCOMPILING_EMULATOR).
string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})

# A valid frame (announced length 3) and a nonexistent device path.
set(frame aaaaaa96690003a001a2)
set(nodev /nonexistent-idcard-test/ttyNONE)

# Help and usage.
idcard_tool_case(help 0 REGEX "^usage: idcard COMMAND" "exchange DEVICE HEX" ARGS --help)
# Every command 'idcard --help' lists, read from it: its own help, with an example.
add_test(NAME idcard_tool.help.commands
  COMMAND ${IDCARD_BASH} ${IDCARD_TOOL_TESTS}/help_cases.sh $<TARGET_FILE:idcard>)
set_tests_properties(idcard_tool.help.commands PROPERTIES LABELS tool TIMEOUT 60
  ENVIRONMENT "IDCARD_EMULATOR=${emulator}")
idcard_tool_case(help.via_help_command 0 REGEX "^usage: idcard crc HEX" ARGS help crc)
idcard_tool_case(no_arguments 2 REGEX "^usage: idcard COMMAND")
idcard_tool_case(unknown_command 2 REGEX "^idcard: unknown command 'frobnicate'" ARGS frobnicate)
idcard_tool_case(version 0 REGEX "^idcard ${PROJECT_VERSION} \\(libIdentityCardUart ${PROJECT_VERSION}\\)$"
                 ARGS --version)

# Hex input: checked before any device is opened (the device here does not exist, so a
# message about opening it would mean the check came too late).
idcard_tool_case(hex.odd_length 2 REGEX "odd number of hex digits \\(9\\)"
                 ARGS exchange ${nodev} aaaaaa966)
idcard_tool_case(hex.non_hex 2 REGEX "'x' at position 2 is not a hex digit"
                 ARGS exchange ${nodev} 0xaaaaaa96690003a001a2)
idcard_tool_case(hex.non_hex_later 2 REGEX "'g' at position 13 is not a hex digit"
                 ARGS exchange ${nodev} "aaaaaa9669 0g03a001a2")
# DEVICE and HEX the other way round: the order is said, with the command as meant, not the
# '/' of the path as a bad hex digit. A DEVICE that is no hex text is no swap.
set(swapped "DEVICE comes first, then HEX: idcard")
idcard_tool_case(hex.swapped_exchange 2 REGEX "^idcard exchange: ${swapped} exchange ${nodev} ${frame}$"
                 ABSENT "hex digit" ARGS exchange ${frame} ${nodev})
idcard_tool_case(hex.swapped_in_pieces 2
                 REGEX "^idcard exchange: ${swapped} exchange ${nodev} aaaaaa9669 0003a001a2$"
                 ARGS exchange aaaaaa9669 0003a001a2 ${nodev})
idcard_tool_case(hex.swapped_send 2 REGEX "^idcard send: ${swapped} send ${nodev} 0102$"
                 ARGS send 0102 ${nodev})
idcard_tool_case(hex.not_swapped 2 REGEX "HEX: '/' at position 1 is not a hex digit"
                 ARGS exchange ${nodev} /x)
idcard_tool_case(hex.separators 0 REGEX "^31c3$" ARGS crc "31 32:33 34" 35 36 37 38 39)
# HEX from standard input ('-') and from a file ('@FILE'), over several lines.
idcard_tool_case(hex.stdin 0 STDIN "31 32 33\n34 35 36\r\n37 38 39\n" REGEX "^31c3$" ARGS crc -)
idcard_tool_case(hex.stdin_bad 2 STDIN "aa aa\n aa zz"
                 REGEX "HEX: in standard input: 'z' at line 2, column 5 is not a hex digit"
                 ARGS crc -)
idcard_tool_case(hex.file_missing 2 REGEX "HEX: cannot read ${nodev}: No such file or directory"
                 ARGS exchange ${nodev} @${nodev})
idcard_tool_case(hex.file 0 SIM answer REGEX "^sent     ${frame} \\(10 bytes\\)$" "^status   10:"
                 ARGS exchange @DEV@ @${IDCARD_TOOL_TESTS}/testdata/command.hex)

# Security-module frames must be exactly as long as they announce.
idcard_tool_case(exchange.length_short 2
                 REGEX "frame length mismatch: its length field 0003 announces 3 bytes after the header \\(10 in all\\), but 9 were given"
                 ARGS exchange ${nodev} aaaaaa96690003a001)
idcard_tool_case(exchange.length_long 2 REGEX "frame length mismatch.*but 11 were given"
                 ARGS exchange ${nodev} ${frame}ff)
idcard_tool_case(exchange.too_short 2 REGEX "frame too short: 5 bytes given"
                 ARGS exchange ${nodev} aaaaaa9669)
idcard_tool_case(exchange.bad_preamble 2 REGEX "must begin with aaaaaa9669, this one begins with fafbfcfd05"
                 ARGS exchange ${nodev} fafbfcfd05006b016fbb)
idcard_tool_case(exchange.missing_frame 2 REGEX "needs a DEVICE and a HEX frame" ARGS exchange ${nodev})
idcard_tool_case(exchange.unknown_option 2 REGEX "unknown option --baud"
                 ARGS exchange --baud 9600 ${nodev} ${frame})

# Devices that cannot be used: the system's reason, from the library and from the tool.
idcard_tool_case(device.missing 1
                 REGEX "^open serial: No such file or directory$"
                       "cannot open ${nodev} as a serial line: No such file or directory"
                 ARGS exchange ${nodev} ${frame})
idcard_tool_case(device.not_a_terminal 1
                 REGEX "^serial get opt: Inappropriate ioctl for device$"
                       "cannot open /dev/null as a serial line: Inappropriate ioctl for device \\(it is not a terminal device\\)"
                 ARGS exchange /dev/null ${frame})
idcard_tool_case(device.directory 1
                 REGEX "^open serial: Is a directory$"
                       "cannot open /tmp as a serial line: Is a directory$"
                 ARGS exchange /tmp ${frame})
idcard_tool_case(device.voice_missing 1 REGEX "cannot open ${nodev} as a serial line"
                 ARGS voice ${nodev} 1)

# Voice test value.
idcard_tool_case(voice.out_of_range 2 REGEX "VALUE: '256' is out of range \\(0 to 255\\)"
                 ARGS voice ${nodev} 256)
idcard_tool_case(voice.not_a_number 2 REGEX "VALUE: 'loud' is not a number" ARGS voice ${nodev} loud)
idcard_tool_case(voice.negative 2 REGEX "VALUE: '-1' is not a number" ARGS voice ${nodev} -1)
idcard_tool_case(voice.extra_argument 2
                 REGEX "^idcard voice: unexpected argument 'extra': voice takes a DEVICE and a VALUE$"
                 ARGS voice ${nodev} 7 extra)
# A number is decimal digits or one 0x and hex digits, nothing else: no white space, sign or
# second prefix (the C library's own parsing would take several of these).
set(number_cases
  "leading_tab|\t7" "tab_after_prefix|0x\t5" "leading_newline|\n5" "plus|+5" "space|\ 5"
  "two_prefixes|0x0x6b" "bare_prefix|0x" "trailing_space|5\ ")
foreach(c IN LISTS number_cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 case_name)
  list(GET c 1 value)
  idcard_tool_case(number.voice.${case_name} 2 REGEX "' is not a number \\(decimal"
                   ARGS voice ${nodev} "${value}")
  idcard_tool_case(number.board_encode.${case_name} 2 REGEX "' is not a number \\(decimal"
                   ARGS board-encode "${value}" 01)
endforeach()

# Board frames.
idcard_tool_case(board_encode.voice_frame 0 REGEX "^fafbfcfd05006b016fbb$" ARGS board-encode 0x6b 01)
idcard_tool_case(board_encode.no_data 0 REGEX "^fafbfcfd04000105bb$" ARGS board-encode 1)
idcard_tool_case(board_encode.cmd_range 2 REGEX "CMD: '0x100' is out of range" ARGS board-encode 0x100)
idcard_tool_case(board_decode.good 0 REGEX "^command  6b$" "^data     01 \\(1 byte\\)$" "^end      bb ok$"
                 ARGS board-decode fafbfcfd05006b016fbb)
idcard_tool_case(board_decode.bad_start 2 REGEX "not a board frame \\(status -11\\)"
                 ARGS board-decode fafbfcfe05006b016fbb)
idcard_tool_case(board_decode.bad_length 2 REGEX "bad length field \\(status -19\\): 0300 is 3"
                 ARGS board-decode fafbfcfd03006b016fbb)
idcard_tool_case(board_decode.bad_check 2 REGEX "check byte mismatch \\(status -13\\): the frame has 6e, its bytes give 6f"
                 ARGS board-decode fafbfcfd05006b016ebb)
idcard_tool_case(board_decode.length_mismatch 2 REGEX "frame length mismatch: its length field 0500.*means 10 bytes in all, but 9 were given"
                 ARGS board-decode fafbfcfd05006b016f)
# A bad end byte is refused like every other fault: nothing on standard output.
idcard_tool_case(board_decode.bad_end 2
                 REGEX "bad end byte: cc where bb belongs \\(formatrecv does not look at the end byte and would return its 1 data byte\\)"
                 ABSENT "^command|^data|^check"
                 ARGS board-decode fafbfcfd05006b016fcc)
idcard_tool_case(board_decode.too_short 2 REGEX "frame too short: 4 bytes given" ARGS board-decode fafbfcfd)

# CRC-16: the standard check value of "123456789" for polynomial 0x1021, initial value 0.
idcard_tool_case(crc.check_value 0 REGEX "^31c3$" ARGS crc 313233343536373839)
idcard_tool_case(crc.non_hex 2 REGEX "'z' at position 1 is not a hex digit" ARGS crc zz)

# ---- Against the simulated reader's scenarios ---------------------------------------------
# A frame whose answer is one byte too long: the answer scenario with a raw answer.
set(one_too_many "--raw --answer aaaaaa9669000390009fee answer")
# The time of day in logs.
set(clock "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}")
set(ms "[0-9]+\\.[0-9]{3} ms")  # a trace's time since the exchange began

# Without --trace: the answer or what arrived instead, the status in words and the time.
# NAME|SIM|STATUS|REGEX|REGEX...
set(exchange_cases
  "answered|answer|0|^sent     ${frame} \\(10 bytes\\)$|^answer   aaaaaa9669000390009f \\(10 bytes\\)$|^status   10: an answer frame of 10 bytes$|^elapsed  [0-9.]+ ms$"
  "one_byte_too_many|${one_too_many}|1|^answer   none$|^arrived  aaaaaa9669000390009fee \\(11 bytes\\)$|^status   -100: exchange failed: 1 byte beyond the announced 10$"
  "toolong|toolong|1|^arrived  aaaaaa9669000390009feeee \\(12 bytes\\)$|: 2 bytes beyond the announced 10$"
  "oversize|oversize|1|^arrived  aaaaaa96690dac000090 \\(10 bytes\\)$|answer refused: it announces 3507 bytes, more than 2500$"
  "garbage|garbage|0|^answer   aaaaaa9669000390009f \\(10 bytes\\)$"
  "hangup|hangup|1|^answer   none$|^arrived  nothing$|^status   -100: exchange failed: line gone after 0 bytes: hang-up$"
  "partial|--raw --answer aaaaaa9669000390 answer|1|^arrived  aaaaaa9669000390 \\(8 bytes\\)$|no complete answer within 5 s: 8 of the announced 10 bytes received$"
  "silent|silent|1|^arrived  nothing$|^status   -100: exchange failed: no answer within 5 s, 0 bytes received$|^elapsed  5[0-9]{3}\\.[0-9] ms$")
# Standard error is no terminal here: no progress line.
# The simulated reader holds its line's far end and a descriptor of the line itself: it is
# never named as another holder.
idcard_tool_table(exchange "${exchange_cases}" ABSENT "waiting for the answer" "^note: (/|this)"
                  ARGS exchange @DEV@ ${frame})

# Another program holding the line: named after a failure, as the one that may be taking the
# answer; not looked for after a success.
set(holder_note "note: /dev/pts/[0-9]+ is also open in process [0-9]+ \\(sleep\\); it may be taking the answer$")
idcard_tool_case(holder.exchange 1 SIM silent HOLD REGEX "^${holder_note}" ARGS exchange @DEV@ ${frame})
idcard_tool_case(holder.voice 1 SIM silent HOLD REGEX "^${holder_note}" ARGS voice @DEV@ 1)
idcard_tool_case(holder.count 1 SIM silent HOLD
                 REGEX "^answered 0 of 1 exchange$" "^${holder_note}" ARGS exchange @DEV@ ${frame} --count 1)
# A line that is hung up has no answer left to take, and its number may already name another
# pseudo-terminal of the suite's: no note.
idcard_tool_case(holder.hung_up 1 SIM hangup HOLD
                 REGEX "^failed   1 line gone$" ABSENT "^note:" ARGS exchange @DEV@ ${frame} --count 2)
idcard_tool_case(holder.interrupt 130 SIM silent HOLD INTERRUPT 1200 REGEX "^${holder_note}"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(holder.answered 0 SIM answer HOLD REGEX "^status   10:" ABSENT "^note:"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(holder.monitor 1 SIM silent MONITOR HOLD REGEX "^${clock}  ${holder_note}"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(voice.answered 0 SIM answer
                 REGEX "^sent     fafbfcfd05006b016fbb \\(10 bytes\\)$" "^status   10:"
                 ARGS voice @DEV@ 1)

# A standard output that fails ends any command at once, the long-running ones included: by
# SIGPIPE (status 141) once its reader has gone, with status 1 and the reason when a write
# fails otherwise; a link the command made goes with it. (Each would otherwise run on: the
# counted exchanges for minutes, the reader and the monitor until stopped.)
set(no_space "cannot write standard output: No space left on device$")
set(link_gone "test -e @TMP@/link || echo link removed")
idcard_tool_case(output.count_reader_left 141 SIM answer STDOUT head REGEX "^--- head$" "^device "
                 ABSENT "^answered" ARGS exchange @DEV@ ${frame} --count 1000000)
idcard_tool_case(output.count_full 1 SIM answer STDOUT full REGEX "^idcard exchange: ${no_space}"
                 ARGS exchange @DEV@ ${frame} --count 1000000)
idcard_tool_case(output.sim_reader_gone 141 STDOUT gone AFTER "${link_gone}"
                 REGEX "^link removed$" ARGS sim --link @TMP@/link answer)
idcard_tool_case(output.sim_full 1 STDOUT full AFTER "${link_gone}"
                 REGEX "^idcard sim: ${no_space}" "^link removed$" ARGS sim --link @TMP@/link answer)
idcard_tool_case(output.monitor_reader_gone 141 SIM answer STDOUT gone AFTER "${link_gone}"
                 REGEX "^link removed$" ARGS monitor @DEV@ --link @TMP@/link)
idcard_tool_case(output.monitor_full 1 SIM answer STDOUT full AFTER "${link_gone}"
                 REGEX "^idcard monitor: ${no_space}" "^link removed$" ARGS monitor @DEV@ --link @TMP@/link)
# An exclusive hold goes too: an opener without CAP_SYS_ADMIN gets the line afterwards.
idcard_tool_case(output.exclusive_full 1 SIM answer STDOUT full WITHOUT_SYS_ADMIN
                 AFTER "exec 3<>@DEV@ && echo reopened"
                 REGEX "^idcard exchange: ${no_space}" "^reopened$"
                 ARGS exchange @DEV@ ${frame} --exclusive --count 1000000)
idcard_tool_case(output.monitor_exclusive_gone 141 SIM answer STDOUT gone WITHOUT_SYS_ADMIN
                 AFTER "exec 3<>@DEV@ && echo reopened"
                 REGEX "^reopened$" ARGS monitor @DEV@ --link @TMP@/link --exclusive)
idcard_tool_case(output.crc_full 1 STDOUT full REGEX "^idcard crc: ${no_space}" ARGS crc 313233)

# --trace: each chunk with its time, direction and offset dump; dropped and drained bytes
# marked; the command and the answer (or what arrived) decoded.
# 60 bytes announced, 80 sent in 64-byte chunks; how the line splits them in time decides how
# many bytes the drain takes, so the case asserts a drain and every byte arrived.
set(paced_spoiled "aaaaaa96690035")
string(REPEAT "90" 53 body)
string(REPEAT "ee" 20 extra)
string(APPEND paced_spoiled ${body} ${extra})
set(trace_cases
  "answered|answer|0|^command  security-module frame$|^ +body      a0 01 a2$|^ +${ms}  > 10 bytes out$|^ +0000  aa aa aa 96 69 00 03 a0  01 a2$|^ +${ms}  = send ended: done$|^ +${ms}  < [0-9]+ bytes? in$|^ +0000  aa aa aa 96 69|^ +${ms}  = receive ended: done$|^decoded  security-module frame$|^ +length    00 03: 3 bytes of body, 10 in all$|^ +body      90 00 9f$"
  "one_byte_too_many|${one_too_many}|1|^ +0000  aa aa aa 96 69|^ +[0-9a-f]{4}  .*9f ee$|^ +${ms}  = receive ended: timed out$|^decoded  security-module frame$|^ +beyond    ee \\(1 byte after the announced end\\)$|^status   -100: exchange failed: 1 byte beyond the announced 10$"
  "garbage|garbage|0|^ +0000  01 02 03 04 05$|^ +${ms}  x 5 bytes dropped: 01 02 03 04 05 is no preamble \\(aa aa aa 96 69\\)$|^ +0005  aa aa aa 96 69|^answer   aaaaaa9669000390009f"
  "drained|--raw --answer ${paced_spoiled} paced|1|^ +${ms}  < [0-9]+ bytes in, drained: thrown away, the answer can no longer be accepted$|^arrived  ${paced_spoiled} \\(80 bytes\\)$|20 bytes beyond the announced 60$"
  "oversize|oversize|1|^ +${ms}  = receive ended: refused$|^ +length    0d ac: 3500 bytes of body, 3507 in all$|^ +body      00 00 90 \\(3 of 3500 bytes| the rest did not arrive\\)$"
  "hangup|hangup|1|^ +${ms}  = receive ended: line gone \\(hang-up\\)$")
idcard_tool_table(trace "${trace_cases}" ARGS exchange @DEV@ ${frame} --trace)
idcard_tool_case(trace.voice 0 SIM answer
                 REGEX "^command  board frame$" "^ +length    05 00: 5 \\(command, 1 byte of data, check byte\\), 10 in all$"
                       "^ +command   6b$" "^ +data      01$" "^ +check     6f ok$" "^ +end       bb ok$"
                       "^decoded  security-module frame$"
                 ARGS voice @DEV@ 1 --trace)

# Live output: the device and the bytes sent before the wait; Ctrl-C ends the wait at once
# with what arrived; a progress line on a terminal only.
idcard_tool_case(live.interrupt 130 SIM silent INTERRUPT 500 INTERRUPT_WHEN "^sent "
                 REGEX "^device   /" "^sent     ${frame} \\(10 bytes\\)$"
                       "^interrupted while waiting for the answer, after [0-9]+\\.[0-9] ms$"
                       "^arrived  nothing$"
                 ABSENT "^status"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(live.interrupt_partial 130 SIM "--raw --answer aaaaaa9669000390 answer"
                 INTERRUPT 1000 INTERRUPT_WHEN "^sent " REGEX "^arrived  aaaaaa9669000390 \\(8 bytes\\)$"
                 ARGS exchange @DEV@ ${frame})
# Ctrl-C while the wait has raised the line's wake-up threshold (the length is in, 2 bytes are
# missing): the line has its settings back before the tool ends.
idcard_tool_case(live.interrupt_restores_the_line 130 SIM "--raw --answer aaaaaa9669000390 answer"
                 INTERRUPT 1000 INTERRUPT_WHEN "^sent " AFTER "stty -F @DEV@ -a"
                 REGEX "^interrupted while waiting for the answer" "min = 250; time = 1;"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(live.progress_on_a_terminal 1 SIM silent TTY
                 REGEX "waiting for the answer: 0 bytes so far, [1-4]\\.[0-9] s of at most 5 s \\(Ctrl-C stops\\)"
                       "^answer   none$"
                 ARGS exchange @DEV@ ${frame})
# A reader that takes nothing in: the line fills, the send runs out of time, and `sent` says
# how much really went out (a pseudo-terminal holds about 20 KB).
set(big_frame "aaaaaa966961a1")  # 25000 bytes in all
string(REPEAT "a0" 24993 body)
string(APPEND big_frame ${body})
idcard_tool_case(live.send_cut_short 1 SIM silent FREEZE_SIM STDIN "${big_frame}" TIMEOUT 60
                 REGEX "^sent     only [0-9]+ of 25000 bytes: aaaaaa966961a1a0a0"
                       "^status   -100: exchange failed: command not sent within 10 s: [0-9]+ of 25000 bytes went out$"
                 ABSENT "^sent     aaaaaa"
                 ARGS exchange @DEV@ -)
idcard_tool_case(live.interrupt_while_sending 130 SIM silent FREEZE_SIM STDIN "${big_frame}"
                 INTERRUPT 1000 INTERRUPT_WHEN "^device "
                 REGEX "^interrupted while sending, after [0-9.]+ ms$"
                       "^sent     [0-9]+ of 25000 bytes so far: aaaaaa966961a1a0"
                 ARGS exchange @DEV@ -)

# --speed and --exclusive. A speed that is not one of the line's is refused before anything is
# opened, the speeds named.
set(line_commands "exchange|${frame}" "voice|1" "send|00" "monitor|--link @TMP@/link" "lines|")
foreach(c IN LISTS line_commands)
  string(REPLACE "|" ";" c "${c}")
  list(POP_FRONT c name)
  string(REPLACE " " ";" c "${c}")
  idcard_tool_case(speed.refused.${name} 2
                   REGEX "^idcard ${name}: --speed: 7 baud is not a speed of the line \\(1200, 1800, 2400, 4800, .*, 115200, .*, 921600"
                   ARGS ${name} ${nodev} ${c} --speed 7)
endforeach()
idcard_tool_case(speed.not_a_number 2 REGEX "--speed: 'fast' is not a number"
                 ARGS exchange ${nodev} ${frame} --speed fast)
# The speed set, and read back from the line afterwards.
idcard_tool_case(speed.exchange 0 SIM answer AFTER "stty -F @DEV@ speed"
                 REGEX "^status   10: an answer frame" "^--- after$" "^57600$"
                 ARGS exchange @DEV@ ${frame} --speed 57600)
idcard_tool_case(speed.lines 0 SIM answer STTY "9600"
                 REGEX "^speed      460800 baud$" "^character  8 data bits"
                 ARGS lines @DEV@ --speed 460800)
# A line another process holds exclusively: refused at once, the holder named, for a process
# without CAP_SYS_ADMIN as an app runs.
# (A look for holders cut short at its budget on a loaded machine says so at the end.)
set(cut "(. the look for other holders stopped after [0-9]+ ms)?")
# (The holder's name is the emulator's where the tool runs under one.)
set(holder_name "\\((idcard|qemu-[^)]+)\\)")
set(busy "as a serial line: Device or resource busy; held by process [0-9]+ ${holder_name}${cut}$")
foreach(c IN LISTS line_commands)
  string(REPLACE "|" ";" c "${c}")
  list(POP_FRONT c name)
  string(REPLACE " " ";" c "${c}")
  if(name STREQUAL "lines")
    set(said "^idcard lines: cannot open /dev/pts/[0-9]+: Device or resource busy; held by process [0-9]+ ${holder_name}${cut}$")
  else()
    set(said "^idcard ${name}: cannot open /dev/pts/[0-9]+ ${busy}")
  endif()
  idcard_tool_case(exclusive.busy.${name} 1 SIM answer EXCLUSIVE_HOLDER WITHOUT_SYS_ADMIN
                   REGEX "${said}" ABSENT "^sent " ARGS ${name} @DEV@ ${c})
endforeach()
# The same as root, which passes TIOCEXCL but not the holder's lock; a command that changes the
# line's settings is refused by it too (probe, lines --speed), one that only looks is not.
foreach(c IN LISTS line_commands ITEMS "probe|${frame}" "lines|--speed 9600")
  string(REPLACE "|" ";" c "${c}")
  list(POP_FRONT c name)
  string(REPLACE " " ";" c "${c}")
  if(name STREQUAL "lines" OR name STREQUAL "probe")
    if(NOT c)
      continue()
    endif()
    set(said "^idcard ${name}: cannot open /dev/pts/[0-9]+: Device or resource busy; held by process [0-9]+ ${holder_name}${cut}$")
  else()
    set(said "^idcard ${name}: cannot open /dev/pts/[0-9]+ ${busy}")
  endif()
  idcard_tool_case(exclusive.busy_as_root.${name} 1 SIM answer EXCLUSIVE_HOLDER
                   REGEX "${said}" ABSENT "^sent " "^device " ARGS ${name} @DEV@ ${c})
endforeach()
# Held exclusively by the tool itself while it runs, and let go at its end: another opener
# without CAP_SYS_ADMIN gets the line again.
idcard_tool_case(exclusive.let_go 0 SIM answer WITHOUT_SYS_ADMIN
                 AFTER "exec 3<>@DEV@ && echo reopened"
                 REGEX "^status   10: an answer frame" "^reopened$"
                 ARGS exchange @DEV@ ${frame} --exclusive --speed 9600)

# A reader set to another speed (sim --speed): noise while the line is at another speed, the
# answer once it is at the reader's.
idcard_tool_case(sim.speed_other 1 SIM "--speed 9600 answer"
                 REGEX "^arrived  f000fe8078 \\(5 bytes\\)$"
                       "^${clock}  noise    f000fe8078 \\(5 bytes\\): the line is not at 9600 baud$"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(sim.speed_same 0 SIM "--speed 9600 answer"
                 REGEX "^status   10: an answer frame" "^${clock}  answer   aaaaaa9669000390009f"
                 ABSENT "noise"
                 ARGS exchange @DEV@ ${frame} --speed 9600)
idcard_tool_case(sim.speed_refused 2 REGEX "--speed: 7 baud is not a speed of the line" ARGS sim --speed 7 answer)
# probe: the speeds in turn until a whole frame comes back, the line put back as it was found.
idcard_tool_case(probe.finds_the_speed 0 SIM "--speed 57600 answer" STTY "4800"
                 AFTER "stty -F @DEV@ speed"
                 REGEX "^device   /dev/pts/[0-9]+, found at 4800 baud$"
                       "^ 115200 baud  no answer within 300 ms: 5 bytes came that did not begin with the preamble"
                       "^   9600 baud  no answer within 300 ms"
                       "^  57600 baud  an answer frame of 10 bytes: aaaaaa9669000390009f$"
                       "^speed    57600 baud: a whole frame came back$"
                       "^line     put back as it was found, at 4800 baud$" "^--- after$" "^4800$"
                 ABSENT "^  38400 baud"
                 ARGS probe @DEV@ ${frame} --wait 300)
idcard_tool_case(probe.none_answers 1 SIM silent
                 REGEX "^   1200 baud  no answer within 100 ms, 0 bytes received$"
                       "^speed    none: no whole frame came back at any of these speeds$"
                       "^line     put back as it was found"
                 ARGS probe @DEV@ ${frame} --wait 100)
idcard_tool_case(probe.interrupt 130 SIM silent INTERRUPT 400 INTERRUPT_WHEN "^sent "
                 AFTER "stty -F @DEV@ speed"
                 REGEX "^ +[0-9]+ baud  interrupted$" "^line     put back as it was found, at 38400 baud$"
                       "^38400$"
                 ARGS probe @DEV@ ${frame} --wait 5000)
idcard_tool_case(probe.not_a_frame 2 REGEX "frame length mismatch" ARGS probe ${nodev} aaaaaa96690003a001)
idcard_tool_case(probe.missing 1 REGEX "^idcard probe: cannot open ${nodev}: No such file or directory$"
                 ARGS probe ${nodev} ${frame})

# --count: one line an exchange, then the times and the failures by kind.
idcard_tool_case(count.answered 0 SIM answer
                 REGEX "^sent     ${frame} \\(10 bytes\\) each time$"
                       "^#5 +10: an answer frame of 10 bytes \\([0-9.]+ ms\\)$" "^answered 5 of 5 exchanges$"
                       "^time     min [0-9.]+ ms, median [0-9.]+ ms, p90 [0-9.]+ ms, max [0-9.]+ ms \\(answered exchanges\\)$"
                 ABSENT "^#6" "^failed"
                 ARGS exchange @DEV@ ${frame} --count 5 --interval 20)
idcard_tool_case(count.refused 1 SIM oversize
                 REGEX "^#3 +-100: answer refused.*. arrived aaaaaa96690dac000090 \\(10 bytes\\)$"
                       "^answered 0 of 3 exchanges$" "^time     no exchange was answered$"
                       "^failed   3 refused$"
                 ARGS exchange @DEV@ ${frame} --count 3)
# A silent reader and a half frame are counted apart, by the kinds of the Java reasons.
idcard_tool_case(count.no_answer 1 SIM silent
                 REGEX "^failed   1 no answer$" ARGS exchange @DEV@ ${frame} --count 1)
idcard_tool_case(count.incomplete_answer 1 SIM "--raw --answer aaaaaa966900100102 answer"
                 REGEX "^failed   1 incomplete answer$" ARGS exchange @DEV@ ${frame} --count 1)
idcard_tool_case(count.line_gone 1 SIM hangup
                 REGEX "^stopped  the line is gone; 1 of 5 exchanges made$" "^failed   1 line gone$"
                 ABSENT "^#2"
                 ARGS exchange @DEV@ ${frame} --count 5)
idcard_tool_case(count.interrupt 130 SIM answer INTERRUPT 500 INTERRUPT_WHEN "^#1 "
                 REGEX "^interrupted (between exchanges|while)" "^answered [0-9]+ of [0-9]+ exchanges$"
                 ARGS exchange @DEV@ ${frame} --count 1000 --interval 100)
idcard_tool_case(count.zero 2 REGEX "--count: '0' is out of range" ARGS exchange ${nodev} ${frame} --count 0)
idcard_tool_case(count.interval_alone 2 REGEX "--interval needs --count"
                 ARGS exchange ${nodev} ${frame} --interval 5)

# send: any bytes out, every chunk that comes back within the wait; status 0 whether or not
# anything came, 1 only when the line failed.
set(send_cases
  "answered|answer|0|^sent     ${frame} \\(10 bytes\\)$|^ +${ms}  < 10 bytes in$|^ +0000  aa aa aa 96 69 00 03 90  00 9f$|^received 10 bytes within 300 ms$"
  "in_pieces|pieces|0|^ +${ms}  < 5 bytes in$|^ +0005  00 03$|^received 10 bytes within 300 ms$"
  "nothing_came|silent|0|^received nothing within 300 ms$"
  "line_gone|hangup|1|^received nothing, then the line was gone: hang-up$")
idcard_tool_table(send "${send_cases}" ABSENT "> 10 bytes out" ARGS send @DEV@ ${frame} --wait 300)
# No framing checked: bytes that are no frame go out as given (the echoing reader sends them
# back after its quiet time); --trace shows them going out.
idcard_tool_case(send.any_bytes 0 SIM echo
                 REGEX "^sent     0102ff \\(3 bytes\\)$" "^ +${ms}  > 3 bytes out$" "^ +0000  01 02 ff$"
                       "^ +${ms}  < 3 bytes in$"
                 ARGS send @DEV@ 01 02 ff --trace)
idcard_tool_case(send.nothing_to_send 0 SIM silent REGEX "^sent     nothing$" ARGS send @DEV@ @/dev/null --wait 0)
idcard_tool_case(send.missing 1 REGEX "cannot open ${nodev} as a serial line" ARGS send ${nodev} 00)
idcard_tool_case(send.no_hex 2 REGEX "needs a DEVICE and HEX bytes" ARGS send ${nodev})
idcard_tool_case(send.wait_range 2 REGEX "--wait: '-5' is" ARGS send ${nodev} 00 --wait -5)

# monitor: the library's exchange through the link against a simulated reader; the log shows
# both frames taken apart; the link goes when the monitor stops.
idcard_tool_case(monitor.exchange 0 SIM answer MONITOR
                 REGEX "^status   10: an answer frame of 10 bytes$"
                       "^${clock}  app > device  10 bytes$" "^ +0000  aa aa aa 96 69 00 03 a0  01 a2$"
                       "^ +body      a0 01 a2$"
                       "^${clock}  device > app  10 bytes$" "^ +body      90 00 9f$"
                       "^${clock}  stopped: 10 bytes app > device, 10 bytes device > app$"
                       "^--- link removed$"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(monitor.voice 0 SIM pieces MONITOR
                 REGEX "^ +command   6b$" "^ +check     6f ok$" "^${clock}  device > app  5 bytes$"
                       "^ +body      90 00 9f$"
                 ARGS voice @DEV@ 1)
idcard_tool_case(monitor.device_gone 1 SIM hangup MONITOR
                 REGEX "^${clock}  the device is gone: " "^idcard monitor: stopped: " "^--- link removed$"
                 ARGS exchange @DEV@ ${frame})
# --record: the traffic as a recording, from the first byte on, every exchange of the run.
idcard_tool_case(record.exchange_count 0 SIM pieces
                 AFTER "cat @TMP@/x.rec"
                 REGEX "^--- after$" "^# idcard recording 1$" "^0 app>reader ${frame}$"
                       "^[0-9]+ reader>app aaaaaa9669" "^[1-9][0-9]+ app>reader ${frame}$"
                 ARGS exchange @DEV@ ${frame} --count 2 --record @TMP@/x.rec)
idcard_tool_case(record.voice 0 SIM answer
                 AFTER "cat @TMP@/x.rec"
                 REGEX "^0 app>reader fafbfcfd05006b016fbb$" "^[0-9]+ reader>app aaaaaa9669"
                 ARGS voice @DEV@ 1 --record @TMP@/x.rec)
idcard_tool_case(record.exchange_failed 1 SIM toolong
                 AFTER "cat @TMP@/x.rec"
                 REGEX "^[0-9]+ reader>app [0-9a-f]*eeee$"
                 ARGS exchange @DEV@ ${frame} --record @TMP@/x.rec)
idcard_tool_case(record.not_writable 1 SIM answer
                 REGEX "^idcard exchange: cannot write /nonexistent-idcard-test/x.rec: No such file or directory$"
                 ABSENT "^status"
                 ARGS exchange @DEV@ ${frame} --record /nonexistent-idcard-test/x.rec)
# The command's own output (here a file) is no file to record to: its lines were written over
# the recording's, and the status was 0.
idcard_tool_case(record.the_output_itself 1 SIM answer
                 REGEX "^idcard exchange: cannot write /dev/stdout: the command's output is written to it$"
                 ARGS exchange @DEV@ ${frame} --record /dev/stdout)
# An empty FILE names no file: refused as --log's is, not taken for no recording at all.
idcard_tool_case(record.empty_name 1 SIM answer
                 REGEX "^idcard exchange: cannot write : No such file or directory$"
                 ABSENT "^status"
                 ARGS exchange @DEV@ ${frame} --record @EMPTY@)
# The line itself (DEVICE given twice) is no file to record to: its text would go to the reader.
idcard_tool_case(record.the_line_itself 1 SIM answer
                 REGEX "^idcard exchange: cannot write /dev/pts/[0-9]+: it is the line being recorded$"
                       "^stopped: 0 commands received"
                 ABSENT "^status"
                 ARGS exchange @DEV@ ${frame} --record @DEV@)
idcard_tool_case(record.monitor_the_line_itself 1 SIM answer
                 REGEX "^idcard monitor: cannot write /dev/pts/[0-9]+: it is the line being recorded$"
                       "^stopped: 0 commands received"
                 ABSENT "^link:"
                 ARGS monitor @DEV@ --link @TMP@/link --record @DEV@)
# A file that takes no line (a full device or file system) stops the command before anything is
# sent, with the write's own words.
idcard_tool_case(record.full 1 SIM answer
                 REGEX "^idcard exchange: cannot write /dev/full: No space left on device$"
                       "^stopped: 0 commands received"
                 ABSENT "^status"
                 ARGS exchange @DEV@ ${frame} --record /dev/full)
# A write that fails later stops the recording, not the exchanges, and says so at the end with
# that write's own reason (a full tmpfs of its own: root only, skipped otherwise).
idcard_tool_case(record.fills_up 1 SIM answer SMALL_FS 8
                 REGEX "^idcard exchange: the recording is incomplete: cannot write .*/small/x.rec: No space left on device$"
                       "^answered 300 of 300 exchanges"
                 ARGS exchange @DEV@ ${frame} --count 300 --record @TMP@/small/x.rec)
idcard_tool_case(record.monitor 0 SIM answer MONITOR
                 REGEX "^status   10: an answer frame of 10 bytes$" "^--- monitor recording$"
                       "^# idcard recording 1$" "^0 app>reader ${frame}$"
                       "^[0-9]+ reader>app aaaaaa9669000390009f$"
                 ARGS exchange @DEV@ ${frame})
# The log's own file (or the standard output) is no file to record to: the log's lines would
# spoil the recording.
idcard_tool_case(record.monitor_the_log_file 1 SIM answer
                 REGEX "^idcard monitor: cannot write .*/x.txt: the command's output is written to it$"
                 ABSENT "^link:"
                 ARGS monitor @DEV@ --link @TMP@/link --log @TMP@/x.txt --record @TMP@/x.txt)
idcard_tool_case(monitor.no_link 2 REGEX "needs --link PATH" ARGS monitor ${nodev})
idcard_tool_case(monitor.missing_device 1
                 REGEX "cannot open ${nodev} as a serial line: No such file or directory"
                 ARGS monitor ${nodev} --link @TMP@/link)
idcard_tool_case(monitor.extra_argument 2 REGEX "unexpected argument 'x': monitor takes a DEVICE"
                 ARGS monitor ${nodev} x --link @TMP@/link)

# lines: the settings in words, modem lines that a pseudo-terminal does not have. (A
# pseudo-terminal keeps 8 data bits and no parity whatever it is told.)
idcard_tool_case(lines.pty 0 SIM answer
                 REGEX "^speed      [0-9]+ baud" "^character  8 data bits, no parity, 1 stop bit$"
                       "^flow       none$" "^mode       raw$" "^reads      VMIN [0-9]+, VTIME [0-9]+"
                       "^input      nothing changes received bytes$"
                       "^modem      not available on this device$"
                 ARGS lines @DEV@)
idcard_tool_case(lines.left_over_settings 0 SIM answer STTY "9600 inlcr icrnl icanon crtscts min 1 time 0"
                 REGEX "^speed      9600 baud$"
                       "^flow       RTS/CTS$" "^mode       not raw: ICANON on: "
                       "^reads      VMIN 1, VTIME 0 \\(no inter-byte timer\\)$"
                       "^input      INLCR on: turns 0a into 0d; ICRNL on: turns 0d into 0a$"
                 ARGS lines @DEV@)
idcard_tool_case(lines.hung_up 0 SIM answer STTY "0"
                 REGEX "^speed      0 baud \\(B0: the line is hung up\\)$" ARGS lines @DEV@)
idcard_tool_case(lines.set_dtr 1 SIM answer
                 REGEX "cannot set DTR or RTS on .*: not available on this device$"
                 ARGS lines @DEV@ --dtr on --rts off)
idcard_tool_case(lines.bad_value 2 REGEX "--rts: 'high' is neither on nor off" ARGS lines ${nodev} --rts high)
idcard_tool_case(lines.missing 1 REGEX "cannot open ${nodev}: No such file or directory" ARGS lines ${nodev})
idcard_tool_case(lines.not_a_terminal 1
                 REGEX "cannot read the settings of /dev/null: Inappropriate ioctl for device"
                 ARGS lines /dev/null)

# The simulated reader: its log, its end after a hang-up, and well-formed answers.
idcard_tool_case(sim.log 0 SIM answer
                 REGEX "^--- sim$" "^${clock}  command  ${frame} \\(10 bytes\\)$"
                       "^${clock}  answer   aaaaaa9669000390009f \\(10 bytes\\)$"
                       "^stopped: 1 command received, 1 answer sent$"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(sim.log_pieces 0 SIM pieces
                 REGEX "^${clock}  answer   aaaaaa9669 \\(5 bytes\\)$" "^${clock}  answer   0003 \\(2 bytes\\)$"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(sim.hangup_ends_it 1 SIM hangup
                 REGEX "^--- sim ended by itself$" "^${clock}  hung up  the line is dropped"
                       "^hung up: the 'hangup' scenario has dropped the line; /dev/pts/[0-9]+ no longer exists$"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(sim.link 0 SIM "--link @TMP@/reader echo"
                 REGEX "^device   .*/reader$" "^answer   ${frame} \\(10 bytes\\)$"
                       "^device: .*/reader$" "^stopped: 1 command received, 1 answer sent$"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(sim.quiet_ms_range 2 REGEX "--quiet-ms: '0' is out of range \\(1 to 600000\\)"
                 ARGS sim --quiet-ms 0 answer)
idcard_tool_case(sim.unknown_scenario 2 REGEX "unknown scenario 'loud'" ARGS sim loud)
idcard_tool_case(sim.no_scenario 2 REGEX "needs a SCENARIO" ARGS sim)
idcard_tool_case(sim.bad_answer 2 REGEX "--answer: odd number of hex digits" ARGS sim --answer abc answer)
idcard_tool_case(sim.answer_not_well_formed 2
                 REGEX "--answer: frame length mismatch: .*but 11 were given \\(--raw sends it as given\\)$"
                 ARGS sim --answer aaaaaa9669000390009fee answer)
idcard_tool_case(sim.answer_not_a_frame 2 REGEX "--answer: not a security-module frame"
                 ARGS sim --answer fafbfcfd05006b016fbb answer)
idcard_tool_case(sim.help_lists_scenarios 0
                 REGEX "^  toolong   the answer and 2 extra bytes at once" "^  echo      answer with the command frame"
                 ARGS sim --help)
# Recordings served again: the recorded answer to each recorded command, in its pieces; a
# command that differs is told with its place and both byte strings, and answered as
# --on-mismatch says; a bad recording is refused with its line, and nothing is served.
set(recording ${IDCARD_TOOL_TESTS}/testdata/card_read.rec)
idcard_tool_case(sim.replay 0 SIM "replay ${recording}"
                 REGEX "^answer   aaaaaa9669000390009f \\(10 bytes\\)$"
                       "^A simulated reader is serving the recording .*card_read.rec \\(2 commands\\) on /dev/pts/[0-9]+\\.$"
                       "^stopped: 1 command received, 1 answer sent, 0 differed from the recording$"
                 ARGS exchange @DEV@ ${frame})
idcard_tool_case(sim.replay_pieces 0 SIM "replay ${recording}"
                 REGEX "^#2       10: an answer frame of 10 bytes"
                       "^${clock}  answer   aaaaaa966900 \\(6 bytes\\)$" "^${clock}  answer   0390009f \\(4 bytes\\)$"
                 ARGS exchange @DEV@ ${frame} --count 2)
idcard_tool_case(sim.replay_mismatch_silent 1 SIM "replay ${recording}"
                 REGEX "^${clock}  command 1 differs from the recording: received aaaaaa96690003a003a0, recorded ${frame}$"
                       "^#1       -100: no answer within 5 s"
                       "^stopped: 1 command received, 0 answers sent, 1 differed from the recording$"
                 ARGS exchange @DEV@ aaaaaa96690003a003a0 --count 1)
idcard_tool_case(sim.replay_mismatch_answer 0 SIM "--on-mismatch answer replay ${recording}"
                 REGEX "^${clock}  command 2 differs from the recording: received aaaaaa96690003a003a0, recorded ${frame}$"
                       "^#2       10: an answer frame of 10 bytes"
                       "^stopped: 2 commands received, 2 answers sent, 2 differed from the recording$"
                 ARGS exchange @DEV@ aaaaaa96690003a003a0 --count 2)
idcard_tool_case(sim.replay_mismatch_hangup 1 SIM "--on-mismatch hangup replay ${recording}"
                 REGEX "^status   -100: exchange failed: .*line" "^--- sim ended by itself$"
                       "command 1 differs from the recording"
                 ARGS exchange @DEV@ aaaaaa96690003a003a0)
idcard_tool_case(sim.replay_past_the_end 1 SIM "replay ${recording}"
                 REGEX "^#3       -100: no answer within 5 s"
                       "^stopped: 3 commands received, 2 answers sent, 0 differed from the recording$"
                 ARGS exchange @DEV@ ${frame} --count 3)
idcard_tool_case(sim.replay_link 0 SIM "--link @TMP@/reader replay ${recording}"
                 REGEX "^device   .*/reader$" "^device: .*/reader$"
                       "^stopped: 1 command received, 1 answer sent, 0 differed from the recording$"
                 ARGS exchange @DEV@ ${frame})
# By command: a command sent out of its recorded order gets its own recorded answer; one the
# recording lacks is told as such.
set(two_commands ${IDCARD_TOOL_TESTS}/testdata/two_commands.rec)
idcard_tool_case(sim.replay_by_command 0 SIM "--match command replay ${two_commands}"
                 REGEX "^answer   aaaaaa96690004900001fa \\(11 bytes\\)$"
                       "^stopped: 1 command received, 1 answer sent, 0 differed from the recording$"
                 ARGS exchange @DEV@ aaaaaa96690003a003a0)
idcard_tool_case(sim.replay_by_command_unknown 1 SIM "--match command replay ${two_commands}"
                 REGEX "^${clock}  command 1 is not among the recording's unanswered ones: received aaaaaa96690003a004a7$"
                       "^stopped: 1 command received, 0 answers sent, 1 differed from the recording$"
                 ARGS exchange @DEV@ aaaaaa96690003a004a7)
# A command sent once more than recorded, with every exchange used, is told and counted too.
idcard_tool_case(sim.replay_by_command_used_up 1 SIM "--match command replay ${recording}"
                 REGEX "^${clock}  command 3 is not among the recording's unanswered ones: received ${frame}$"
                       "^stopped: 3 commands received, 2 answers sent, 1 differed from the recording$"
                 ARGS exchange @DEV@ ${frame} --count 3)
idcard_tool_case(sim.match_unknown 2 REGEX "--match: 'time' is not order or command"
                 ARGS sim --match time replay ${two_commands})
idcard_tool_case(sim.match_without_replay 2 REGEX "--match goes with replay only"
                 ARGS sim --match command answer)
idcard_tool_case(sim.replay_a_folder 2 REGEX "^idcard sim: ${IDCARD_TOOL_TESTS}/testdata: cannot read: Is a directory$"
                 ARGS sim replay ${IDCARD_TOOL_TESTS}/testdata)
# A file of no lines ends the replay at its first line, its memory bounded (but for the
# sanitizers, whose shadow memory no such bound leaves room for). On the build machine: an
# emulator reserves the target's address space of its own.
if(IDCARD_SANITIZE)
  set(bound "")
else()
  set(bound "ulimit -v 1000000; ")
endif()
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME idcard_tool.sim.replay_dev_zero
    COMMAND ${IDCARD_BASH} -c "${bound}out=$(timeout 20 \"$0\" sim replay /dev/zero 2>&1); rc=$?; echo \"$out\"; [ $rc = 2 ] && [[ $out == *\"/dev/zero:1: not an idcard recording: the first line is not '# idcard recording 1'\"* ]]"
            $<TARGET_FILE:idcard>)
  set_tests_properties(idcard_tool.sim.replay_dev_zero PROPERTIES LABELS tool TIMEOUT 30)
endif()
# A recording more than the memory holds (a gigabyte of chunks, each a line of the most) is
# refused at the line it ran out at, not ended by the allocator's exception.
if(NOT CMAKE_CROSSCOMPILING AND NOT IDCARD_SANITIZE)
  add_test(NAME idcard_tool.sim.replay_out_of_memory
    COMMAND ${IDCARD_BASH} -c "${bound}out=$(timeout 60 \"$0\" sim replay <(perl -e 'print \"# idcard recording 1\\n\"; print \"0 app>reader \", \"0\" x 524274, \"\\n\" for 1 .. 4000') 2>&1); rc=$?; echo \"$out\"; [ $rc = 2 ] && [[ $out =~ ^idcard\\ sim:\\ /dev/fd/[0-9]+:[0-9]+:\\ the\\ recording\\ is\\ more\\ than\\ the\\ memory\\ holds ]]"
            $<TARGET_FILE:idcard>)
  set_tests_properties(idcard_tool.sim.replay_out_of_memory PROPERTIES LABELS tool TIMEOUT 90)
endif()
idcard_tool_case(sim.replay_needs_file 2 REGEX "replay needs one FILE, a recording" ARGS sim replay)
idcard_tool_case(sim.replay_missing 2 REGEX "/nonexistent.rec: cannot read: No such file or directory"
                 ARGS sim replay /nonexistent.rec)
idcard_tool_case(sim.replay_not_a_recording 2
                 REGEX "tool.cmake:1: not an idcard recording: the first line is not '# idcard recording 1'"
                 ABSENT "^device:" ARGS sim replay ${CMAKE_CURRENT_LIST_DIR}/tool.cmake)
idcard_tool_case(sim.on_mismatch_unknown 2 REGEX "--on-mismatch: 'loud' is not silent, answer or hangup"
                 ARGS sim --on-mismatch loud replay ${recording})
idcard_tool_case(sim.on_mismatch_without_replay 2 REGEX "--on-mismatch goes with replay only"
                 ARGS sim --on-mismatch answer answer)
# What the monitor records replays alike: every scenario's exchange, recorded and served again.
# Its pauses are measured on the build machine only: under an emulator a late read merges pieces.
if(NOT CMAKE_CROSSCOMPILING)
  foreach(scenario answer pieces garbage toolong oversize silent hangup paced echo)
    add_test(NAME idcard_tool.replay_round_trip.${scenario}
      COMMAND ${IDCARD_BASH} ${IDCARD_TOOL_TESTS}/replay_round_trip.sh $<TARGET_FILE:idcard>
              ${scenario} ${frame})
    # Alone: each replayed pause is held to 20 ms of the recorded one, which a machine busy
    # with the rest of the suite can stretch.
    set_tests_properties(idcard_tool.replay_round_trip.${scenario}
      PROPERTIES LABELS tool TIMEOUT 60 RUN_SERIAL TRUE)
  endforeach()
endif()
# idcard-simreader, the alias the Java tests and the demonstration start: its help comes from
# the same table; it sends any answer bytes; EOF on its standard input ends it.
idcard_tool_case(simreader.help 0 PROGRAM idcard-simreader
                 REGEX "^usage: idcard-simreader" "^  toolong   the answer and 2 extra bytes at once"
                 ARGS --help)
idcard_tool_case(simreader.any_answer 0 PROGRAM idcard-simreader
                 REGEX "^SLAVE /dev/pts/[0-9]+$"
                       "^idcard-simreader: scenario answer, 0 commands, 0 answers, 0 bytes received$"
                 ARGS --verbose --answer 0102 answer)
idcard_tool_case(simreader.unknown_option 2 PROGRAM idcard-simreader
                 REGEX "^idcard-simreader: unknown option --loud$" "^try 'idcard-simreader --help'$"
                 ARGS --loud answer)

# unpack: a decoder run through the Java entry's own code; its log lines shown at DEBUG.
# A decoder that returns the int in its first four input bytes, for a failing unpack.
add_library(tool_decoder_status MODULE ${PROJECT_SOURCE_DIR}/tests/java/native/decoder_fixture.cpp)
target_compile_definitions(tool_decoder_status PRIVATE DECODER_STATUS)
# A decoder built with extern "C": a plain unpack, no C++ one.
add_library(tool_decoder_c_name MODULE ${PROJECT_SOURCE_DIR}/tests/java/native/decoder_fixture.cpp)
target_compile_definitions(tool_decoder_c_name PRIVATE DECODER_C_NAME)
set(sample $<TARGET_FILE:sample_decoder>)
string(REPEAT "41" 1030 long_packed)
idcard_tool_case(unpack.sample 0
                 REGEX "^decoder  .*libsample_decoder.so$"
                       "^input    11 bytes given, the rest of the 1025-byte block zero$"
                       "^output   40000 bytes, the last 39942 of them zero$"
                       "^ +0000  75 6e 70 61 63 6b 65 64  20 62 79 20 74 68 65 20  unpacked by the $"
                       "^ +0030  45 4c 4c 4f 20 57 4f 52  4c 44 {20}ELLO WORLD$"
                 ARGS unpack ${sample} 68656c6c6f20776f726c64)
idcard_tool_case(unpack.out 0 AFTER "wc -c <@TMP@/out.bin && head -c 46 @TMP@/out.bin"
                 REGEX "^output   40000 bytes written to .*/out.bin$" "^40000$"
                       "^unpacked by the sample decoder \\(argument 150\\)"
                 ABSENT "^ +0000 "
                 ARGS unpack ${sample} 00 --out @TMP@/out.bin)
idcard_tool_case(unpack.long_input 0 STDIN "${long_packed}"
                 REGEX "^input    the first 1025 of the 1030 bytes given, as the Java entry takes them$"
                 ARGS unpack ${sample} -)
idcard_tool_case(unpack.fails 1 REGEX "Unpack Fail$" "^idcard unpack: the decoder failed: unpack returned 0, not 1$"
                 ABSENT "^output"
                 ARGS unpack $<TARGET_FILE:tool_decoder_status> 00000000)
idcard_tool_case(unpack.missing 1 REGEX "Open file fail:No such file or directory$"
                 "^idcard unpack: cannot use ${nodev}: No such file or directory$"
                 ARGS unpack ${nodev} 00)
idcard_tool_case(unpack.not_a_library 1 REGEX "Open file fail:.*expect.sh: invalid ELF header$"
                 ARGS unpack ${IDCARD_TOOL_TESTS}/expect.sh 00)
idcard_tool_case(unpack.directory 1 REGEX "Open file fail:not a regular file$" ARGS unpack /tmp 00)
idcard_tool_case(unpack.no_function 1 REGEX "Open function fail$" "Error Info=.*undefined symbol: _Z6unpackPcS_i$"
                 "^idcard unpack: cannot use .*: it has no unpack\\(char\\*, char\\*, int\\): "
                 ARGS unpack $<TARGET_FILE:IdentityCardUart> 00)
idcard_tool_case(unpack.extern_c 1 REGEX "Open function fail$"
                 "^idcard unpack: cannot use .*: it has a plain unpack \\(built with extern \"C\"\\) but no C\\+\\+ unpack\\(char\\*, char\\*, int\\): the library needs the C\\+\\+ function, so build the decoder without extern \"C\"$"
                 ARGS unpack $<TARGET_FILE:tool_decoder_c_name> 00)
idcard_tool_case(unpack.no_packed 2 REGEX "needs a DECODER library and PACKED bytes" ARGS unpack ${sample})

# `cmake --install` of this build into a fresh prefix: the library, the public headers, the tool
# and the Java declarations, and the installed tool runs from PATH.
add_test(NAME idcard_tool.install
  COMMAND ${IDCARD_BASH} ${IDCARD_TOOL_TESTS}/install_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR})
set_tests_properties(idcard_tool.install PROPERTIES LABELS tool TIMEOUT 60
  ENVIRONMENT "IDCARD_EMULATOR=${emulator}")

# The examples of the README and of every document in docs/ print what they show: those that
# need a reader against the simulated reader their text names, with times and numbers masked.
file(GLOB idcard_documents CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
add_test(NAME idcard_tool.doc_examples
  COMMAND ${IDCARD_BASH} ${IDCARD_TOOL_TESTS}/doc_examples.sh ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/README.md ${idcard_documents})
set_tests_properties(idcard_tool.doc_examples PROPERTIES LABELS tool TIMEOUT 180
  ENVIRONMENT "IDCARD_EMULATOR=${emulator}")

# The tool's stop signals and exchange watch with the process's descriptors used up.
# With room for one descriptor beyond the standard three, the line takes it and there is none
# for the stop signals: the exchange is refused before anything is sent. With room for two,
# there is none for the watch's own end, and the exchange runs and ends all the same. (An
# emulator holds descriptors of its own.)
if(NOT CMAKE_CROSSCOMPILING)
  idcard_tool_case(descriptors.none_for_the_stop_signals 1 SIM answer DESCRIPTORS 1
                   REGEX "^idcard exchange: cannot take the stop signals: Too many open files$"
                   ABSENT "^sent "
                   ARGS exchange @DEV@ ${frame})
  idcard_tool_case(descriptors.none_for_the_watch 0 SIM answer DESCRIPTORS 2 TIMEOUT 20
                   REGEX "^answer   aaaaaa9669000390009f"
                   ARGS exchange @DEV@ ${frame})
  # send and exchange --exclusive stopped by a signal while they wait let the line go.
  add_executable(tool_hold_test ${CMAKE_CURRENT_LIST_DIR}/tool_hold_test.cpp)
  target_compile_definitions(tool_hold_test PRIVATE IDCARD_TOOL="$<TARGET_FILE:idcard>")
  target_link_libraries(tool_hold_test PRIVATE serial_test_support GTest::gtest GTest::gtest_main)
  add_dependencies(tool_hold_test idcard)
  gtest_discover_tests(tool_hold_test TEST_PREFIX "tool." PROPERTIES LABELS tool TIMEOUT 60)
  # probe: the line opened takes the one descriptor; nothing on it is changed.
  idcard_tool_case(descriptors.probe_none_for_the_stop_signals 1 SIM silent DESCRIPTORS 1
                   REGEX "^idcard probe: cannot take the stop signals: Too many open files$"
                   ABSENT "^device "
                   ARGS probe @DEV@ ${frame})
endif()
# probe on a line at speeds no speed code names, or split: put back as found.
add_executable(probe_settings_test ${CMAKE_CURRENT_LIST_DIR}/probe_settings_test.cpp)
target_link_libraries(probe_settings_test PRIVATE idcard_commands serial_test_support
                      GTest::gtest GTest::gtest_main)
gtest_discover_tests(probe_settings_test TEST_PREFIX "tool." PROPERTIES LABELS tool TIMEOUT 60)
add_executable(tool_signals_test ${CMAKE_CURRENT_LIST_DIR}/tool_signals_test.cpp)
target_link_libraries(tool_signals_test PRIVATE idcard_commands GTest::gtest GTest::gtest_main)
gtest_discover_tests(tool_signals_test TEST_PREFIX "tool." PROPERTIES LABELS tool TIMEOUT 30)

# `idcard ports` on this machine (its lines vary: only the form is held) and on a small sysfs
# tree of the tests' own.
idcard_tool_case(ports.text 0 REGEX "^(port     /dev/[^ ]+|no serial lines found)$" ABSENT "^port     /dev/tty[0-9]+$"
                 ARGS ports)
# (No square brackets in the patterns: CMake does not split a list inside them.)
idcard_tool_case(ports.json 0 REGEX "^(  .\"path\": \"/dev/tty[^\"]+\", \"name\": .*|..)$" ARGS ports --json)
idcard_tool_case(ports.no_arguments 2 REGEX "unexpected argument 'x': ports takes no arguments" ARGS ports x)
add_executable(port_list_test ${PROJECT_SOURCE_DIR}/tests/port_list_test.cpp)
target_link_libraries(port_list_test PRIVATE idcard_commands GTest::gtest GTest::gtest_main)
gtest_discover_tests(port_list_test TEST_PREFIX "tool." PROPERTIES LABELS tool TIMEOUT 60)
