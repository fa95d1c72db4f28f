# Bad usage of the boardsim launcher: one "boardsim: ..." line naming what is
# wrong, exit status 2, PROGRAM not started. Also: --help, and PROGRAM's exit
# status passed through.
#
#   cmake -DBOARDSIM=<launcher> -DLIBRARY=<libboardsim.so> -DEXIT_WITH=<test program>
#         -DSTATIC_PROGRAM=<statically linked program> -DWORK=<scratch dir>
#         [-DEMULATOR=<cmd;args>] -P launcher_test.cmake
# EXIT_WITH STATUS MARKER [NODE...] creates MARKER, opens and closes each NODE and
# exits with STATUS; in a cross build it is a target program, which the launcher
# starts under BOARDSIM_EMULATOR.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/bad-codes.txt" "1 2 4096\n")
file(WRITE "${WORK}/empty-codes.txt" "\n")
file(WRITE "${WORK}/good-codes.txt" "1 2 3\n")
# Files that are no regular file, too large, or one long word.
execute_process(COMMAND mkfifo "${WORK}/fifo" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND truncate -s 17M "${WORK}/big-codes.txt" COMMAND_ERROR_IS_FATAL ANY)
string(REPEAT "1" 100000 long_word)
file(WRITE "${WORK}/long-word.txt" "1 ${long_word}\n")
set(marker "${WORK}/started")
set(program "${EXIT_WITH}" 0 "${marker}")

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

# Each case: the options, blank-separated, then "=>" and a fragment of the message.
# A trailing "!" on the options: no "-- PROGRAM" after them.
set(cases
  "--bogus=>unknown option '--bogus'"
  "-x=>unknown option '-x'"
  "--circuit !=>option --circuit needs a value"
  "--circuit rc:=>bad value for --circuit: 'rc:'"
  "--circuit rc:abc=>bad value for --circuit: 'rc:abc'"
  "--circuit rc:0=>bad value for --circuit: 'rc:0'"
  "--circuit rc:-5=>bad value for --circuit: 'rc:-5'"
  "--circuit rc:5ms=>bad value for --circuit: 'rc:5ms'"
  "--circuit square=>bad value for --circuit: 'square'"
  "--circuit lowpass2:0,1=>bad value for --circuit: 'lowpass2:0,1' (lowpass2:F0_HZ,Q needs F0_HZ above 0 Hz)"
  "--circuit notch2:50,0=>needs Q above 0"
  "--circuit highpass2:x,1=>'x' is not a number"
  "--circuit tf:1<semi>1,-1=>tf:B<semi>A is unstable"
  "--circuit tf:1,0,0<semi>1,1=>tf:B<semi>A is improper"
  "--circuit tf:1<semi>0,1=>the denominator's leading coefficient is 0"
  "--circuit tf:1,1=>separated by one '<semi>'"
  "--circuit lowpass2:10,1+=>element 2 of the cascade is empty"
  "--circuit codes:=>bad value for --circuit: 'codes:'"
  "--circuit codes:${WORK}/missing.txt=>cannot read codes file '${WORK}/missing.txt'"
  "--circuit codes:${WORK}=>cannot read codes file '${WORK}'"
  "--circuit codes:${WORK}/bad-codes.txt=>bad code '4096' in codes file"
  "--circuit codes:${WORK}/empty-codes.txt=>holds no code"
  "--circuit codes:${WORK}/fifo=>cannot read codes file '${WORK}/fifo': it is not a regular file"
  "--circuit codes:/dev/zero=>cannot read codes file '/dev/zero': it is not a regular file"
  "--circuit codes:${WORK}/big-codes.txt=>codes file '${WORK}/big-codes.txt' is larger than 16 MiB"
  "--circuit codes:${WORK}/long-word.txt=>bad code '11111111111111111111...' in codes file"
  "--log ${WORK}/fifo=>cannot open log file '${WORK}/fifo': it is neither a regular file nor a character device"
  "--log ${WORK}=>cannot open log file '${WORK}': it is neither a regular file nor a character device"
  "--bias -0.1 --circuit rc:5=>bad value for --bias: '-0.1' (volts, at least 0 and below 3.3)"
  "--bias 3.3 --circuit rc:5=>bad value for --bias: '3.3'"
  "--bias 1.65V --circuit rc:5=>bad value for --bias: '1.65V'"
  "--bias nan --circuit rc:5=>bad value for --bias: 'nan'"
  "--bias 1.65=>option --bias needs a circuit driven by DAC output B"
  "--circuit codes:${WORK}/good-codes.txt --bias 1=>not open or codes:FILE"
  "--speed 0=>bad value for --speed: '0'"
  "--speed -1=>bad value for --speed: '-1'"
  "--speed fast=>bad value for --speed: 'fast'"
  "--speed==2=>bad value for --speed: '=2'"
  "--speed 1e-12=>bad value for --speed: '1e-12' (a factor from 0.001 to 1000000)"
  "--speed 0.0009=>bad value for --speed: '0.0009'"
  "--speed 1000001=>bad value for --speed: '1000001'"
  "--speed 1e300=>bad value for --speed: '1e300'"
  "--speed ' 2'=>bad value for --speed: ' 2'"
  "--log=>option --log needs a value"
  "--circuit --no-wait=>option --circuit needs a value"
  "--seed --report=>option --seed needs a value"
  "--open-volts 1,5=>bad value for --open-volts: '1,5'"
  "--ch2-volts nan=>bad value for --ch2-volts: 'nan'"
  "--noise -0.5=>bad value for --noise: '-0.5'"
  "--seed -3=>bad value for --seed: '-3'"
  "--timing fast=>bad value for --timing: 'fast' (none or pi)"
  "--timing=>option --timing needs a value"
  "--call-cost -1=>bad value for --call-cost: '-1'"
  "--call-cost 12us=>bad value for --call-cost: '12us'"
  "--wake-latency 60+=>bad value for --wake-latency: '60+'"
  "--wake-latency x+15=>bad value for --wake-latency: 'x+15'"
  "--stall 100=>bad value for --stall: '100'"
  "--stall 100@0=>bad value for --stall: '100@0'"
  "--virtual-clock=1=>option --virtual-clock takes no value"
  "--fail adc-close=>bad value for --fail: 'adc-close'"
  "--fail adc-transfer@0=>bad value for --fail: 'adc-transfer@0'"
  "--fail adc-transfer@18446744073709551616=>bad value for --fail: 'adc-transfer@18446744073709551616'"
  "--fail dac-open@1=>bad value for --fail: 'dac-open@1'"
  "--no-wait=x=>option --no-wait takes no value"
  "--no-wait --speed 2=>options --no-wait and --speed exclude each other"
  "--log ${WORK}/no/such/dir/calls.log=>cannot open log file '${WORK}/no/such/dir/calls.log'"
  "--circuit wire !=>no PROGRAM given"
  "--circuit wire -- !=>no PROGRAM given"
)

foreach(case IN LISTS cases)
  string(FIND "${case}" "=>" at)
  string(SUBSTRING "${case}" 0 ${at} words)
  math(EXPR rest "${at} + 2")
  string(SUBSTRING "${case}" ${rest} -1 expected)
  set(withProgram TRUE)
  if(words MATCHES " !$")
    set(withProgram FALSE)
    string(REGEX REPLACE " !$" "" words "${words}")
  endif()
  # "<semi>" stands for ';', which a CMake list cannot hold.
  string(REPLACE "<semi>" ";" expected "${expected}")
  separate_arguments(options UNIX_COMMAND "${words}")
  set(command ${EMULATOR} "${BOARDSIM}" ${options})
  if(withProgram)
    list(APPEND command -- ${program})
  endif()
  string(REPLACE "<semi>" "\\;" command "${command}")
  file(REMOVE "${marker}")
  # Run in an empty directory: a refused command leaves nothing behind (no log file).
  file(REMOVE_RECURSE "${WORK}/cwd")
  file(MAKE_DIRECTORY "${WORK}/cwd")
  # A launcher that waits on a FIFO is cut off.
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${WORK}/cwd" TIMEOUT 60
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB left RELATIVE "${WORK}/cwd" "${WORK}/cwd/*")
  if(left)
    fail("[${words}] left behind: ${left}")
  endif()
  string(REGEX REPLACE "\n$" "" err "${err}")
  string(FIND "${err}" "${expected}" found)
  string(REGEX MATCHALL "\n" newlines "${err}")
  if(NOT status EQUAL 2)
    fail("[${words}] exit status ${status}, expected 2 (stderr: ${err})")
  endif()
  if(found EQUAL -1 OR NOT err MATCHES "^boardsim: " OR newlines)
    fail("[${words}] message '${err}', expected one line 'boardsim: ...${expected}...'")
  endif()
  if(EXISTS "${marker}")
    fail("[${words}] PROGRAM was started")
  endif()
  if(NOT out STREQUAL "")
    fail("[${words}] wrote to standard output: ${out}")
  endif()
endforeach()

# A good codes file and the other options are taken; PROGRAM runs with them.
file(REMOVE "${marker}")
execute_process(COMMAND ${EMULATOR} "${BOARDSIM}" --circuit "codes:${WORK}/good-codes.txt" --speed 2.5 --seed 4
                        --noise 0.5 --open-volts=1.2 --ch2-volts -0.3 --fail adc-transfer@7 --fail dac-mode
                        --log "${WORK}/calls.log" --report -- ${program}
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS "${marker}")
  fail("good options: status ${status}, started: ${marker} (stderr: ${err})")
endif()

# The extreme factors of --speed are taken.
foreach(speed 0.001 1e6)
  execute_process(COMMAND ${EMULATOR} "${BOARDSIM}" --speed ${speed} -- "${EXIT_WITH}" 0 "${marker}" /dev/spidev0.0
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    fail("--speed ${speed}: status ${status} (stderr: ${err})")
  endif()
endforeach()

# A log that cannot be written: one message with its name and reason, PROGRAM's own
# status, and the lost lines in the report.
execute_process(COMMAND ${EMULATOR} "${BOARDSIM}" --log /dev/full --report -- "${EXIT_WITH}" 4 "${marker}" /dev/spidev0.0
                RESULT_VARIABLE status ERROR_VARIABLE err)
string(REGEX MATCHALL "boardsim: cannot write log file '/dev/full': No space left on device\n" complaints "${err}")
list(LENGTH complaints complaintCount)
if(NOT status EQUAL 4 OR NOT complaintCount EQUAL 1 OR NOT err MATCHES "boardsim: log lines lost: 2\n")
  fail("log on a full device: status ${status}, stderr '${err}'")
endif()

# PROGRAM's exit status is passed through, also without "--".
foreach(code 0 3 7)
  execute_process(COMMAND ${EMULATOR} "${BOARDSIM}" --no-wait "${EXIT_WITH}" ${code} RESULT_VARIABLE status)
  if(NOT status EQUAL code)
    fail("exit status ${status}, expected ${code}")
  endif()
endforeach()

# A PROGRAM that cannot be started: its own message and the shell's status 127.
execute_process(COMMAND ${EMULATOR} "${BOARDSIM}" -- "${WORK}/no-such-program" RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT EMULATOR AND (NOT status EQUAL 127 OR NOT err MATCHES "^boardsim: cannot run '${WORK}/no-such-program': "))
  fail("missing PROGRAM: status ${status}, stderr '${err}'")
elseif(status EQUAL 0)
  fail("missing PROGRAM under the emulator: status 0")
endif()

# What the kernel cannot start itself. A 32-bit ARM PROGRAM without an emulator named
# for it (an armhf launcher under qemu-user, or any launcher on a PC) is bad usage:
# one line that says so and names the variable, status 2. In a 32-bit ARM cross build
# (armhf) that is the test program; otherwise (natively, arm64) a file with the
# header of one, unless the kernel starts such files through binfmt_misc. Another
# machine's program keeps the kernel's reason and 127; a file that is no program at
# all runs as a shell script, as with execvp.
function(write_bytes path octal)
  execute_process(COMMAND printf "${octal}" OUTPUT_FILE "${path}")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
write_bytes("${WORK}/arm-program" "\\177ELF\\001\\001\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\002\\000\\050\\000\\001\\000\\000\\000")
write_bytes("${WORK}/s390-program" "\\177ELF\\002\\002\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\002\\000\\026\\000\\000\\000\\001")
file(WRITE "${WORK}/script" "exit 4\n")
file(CHMOD "${WORK}/script" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# The test program's ELF class (byte 4: 01, 32-bit) and machine (bytes 18 and 19:
# 2800, ARM, little-endian).
file(READ "${EXIT_WITH}" exitWithHeader LIMIT 20 HEX)
string(SUBSTRING "${exitWithHeader}" 8 2 exitWithClass)
string(SUBSTRING "${exitWithHeader}" 36 4 exitWithMachine)
if(EMULATOR AND exitWithClass STREQUAL "01" AND exitWithMachine STREQUAL "2800")
  set(armProgram "${EXIT_WITH}" 0 "${marker}")
elseif(NOT EXISTS /proc/sys/fs/binfmt_misc/qemu-arm)
  set(armProgram "${WORK}/arm-program")
endif()
if(DEFINED armProgram)
  file(REMOVE "${marker}")
  # The emulator's own command, without the variable that the test setup puts before it.
  set(plainEmulator ${EMULATOR})
  list(FILTER plainEmulator EXCLUDE REGEX "^(env|BOARDSIM_EMULATOR=.*)$")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=BOARDSIM_EMULATOR ${plainEmulator} "${BOARDSIM}" --no-wait -- ${armProgram}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  list(GET armProgram 0 shown)
  string(REGEX MATCHALL "\n" newlines "${err}")
  list(LENGTH newlines lineCount)
  if(NOT status EQUAL 2 OR NOT lineCount EQUAL 1 OR EXISTS "${marker}" OR NOT out STREQUAL ""
     OR NOT err MATCHES "^boardsim: '[^\n]*' is a 32-bit ARM program[^\n]*BOARDSIM_EMULATOR=[^\n]*\n$")
    fail("32-bit ARM PROGRAM without an emulator: status ${status}, stderr '${err}'")
  endif()
  string(FIND "${err}" "'${shown}'" at)
  if(at EQUAL -1)
    fail("32-bit ARM PROGRAM without an emulator: '${err}' does not name ${shown}")
  endif()
endif()
if(NOT EMULATOR)
  execute_process(COMMAND "${BOARDSIM}" -- "${WORK}/s390-program" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 127 OR NOT err MATCHES "^boardsim: cannot run '${WORK}/s390-program': Exec format error\n$")
    fail("another machine's program: status ${status}, stderr '${err}'")
  endif()
  execute_process(COMMAND "${BOARDSIM}" -- "${WORK}/script" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 4 OR NOT err STREQUAL "")
    fail("a file without #! as PROGRAM: status ${status}, stderr '${err}'")
  endif()
  # Found on PATH, as execvp finds it: in the second directory, past an entry that
  # does not exist.
  get_filename_component(exitWithDir "${EXIT_WITH}" DIRECTORY)
  get_filename_component(exitWithName "${EXIT_WITH}" NAME)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK}/no-such-dir:${exitWithDir}" "${BOARDSIM}" -- ${exitWithName} 6
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 6)
    fail("PROGRAM on PATH: status ${status}, stderr '${err}'")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK}/no-such-dir" "${BOARDSIM}" -- ${exitWithName} 6
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 127 OR NOT err MATCHES "^boardsim: cannot run '${exitWithName}': No such file or directory\n$")
    fail("PROGRAM not on PATH: status ${status}, stderr '${err}'")
  endif()
endif()

# A statically linked PROGRAM runs, with one line saying that the board cannot reach it.
if(NOT EMULATOR)
  execute_process(COMMAND "${BOARDSIM}" -- "${STATIC_PROGRAM}" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 5 OR NOT err MATCHES "^boardsim: '[^\n]*' is linked statically[^\n]*\n$")
    fail("static PROGRAM: status ${status}, stderr '${err}'")
  endif()
endif()

# The board's memory lives as long as the launcher: PROGRAM finds it by the name in
# BOARDSIM_BOARD, and once the launcher has ended that name is gone (nothing is left
# behind, not even a file in /dev/shm).
if(NOT EMULATOR)
  file(GLOB shm_before /dev/shm/*)
  execute_process(COMMAND "${BOARDSIM}" -- /bin/sh -c "test -r \"\$BOARDSIM_BOARD\" && printf %s \"\$BOARDSIM_BOARD\""
                  RESULT_VARIABLE status OUTPUT_VARIABLE name)
  file(GLOB shm_after /dev/shm/*)
  if(NOT status EQUAL 0 OR NOT name MATCHES "^/proc/[0-9]+/fd/[0-9]+$")
    fail("the board's memory while PROGRAM runs: status ${status}, name '${name}'")
  elseif(EXISTS "${name}")
    fail("the board's memory '${name}' is still there after the launcher ended")
  endif()
  list(REMOVE_ITEM shm_after ${shm_before} "")
  foreach(left IN LISTS shm_after)
    if(left MATCHES "boardsim")
      fail("left behind in /dev/shm: ${left}")
    endif()
  endforeach()
endif()

# A PROGRAM that a signal ends: the launcher ends by the same signal; one that exits,
# with its status (also when it exits after the launcher was told to end).
if(NOT EMULATOR)
  execute_process(COMMAND /bin/sh -c "kill -TERM \$\$" RESULT_VARIABLE plain)
  execute_process(COMMAND "${BOARDSIM}" -- /bin/sh -c "kill -TERM \$\$" RESULT_VARIABLE status)
  if(NOT status STREQUAL plain OR status EQUAL 0)
    fail("PROGRAM ended by SIGTERM: launcher's result '${status}', a shell's own '${plain}'")
  endif()
  execute_process(COMMAND "${BOARDSIM}" -- /bin/sh -c "trap 'exit 9' TERM; kill -TERM \$PPID; while :; do :; done"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 9)
    fail("SIGTERM to the launcher, passed on to PROGRAM: status '${status}', expected 9")
  endif()
endif()

# --help describes every option, on standard output, with status 0.
execute_process(COMMAND ${EMULATOR} "${BOARDSIM}" --help RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  fail("--help: status ${status}, stderr '${err}'")
endif()
foreach(word --circuit "open" "wire" "rc:TAU_MS" "lowpass2:F0_HZ,Q" "highpass2:F0_HZ,Q" "bandpass2:F0_HZ,Q"
             "notch2:F0_HZ,Q" "tf:B" "codes:FILE" --bias --open-volts --ch2-volts --noise --seed --speed
             --no-wait --fail adc-open adc-speed adc-mode adc-transfer@N dac-open dac-speed dac-mode dac-transfer@N
             --log --report --help BOARDSIM_LIBRARY BOARDSIM_EMULATOR)
  string(FIND "${out}" "${word}" at)
  if(at EQUAL -1)
    fail("--help does not mention ${word}")
  endif()
endforeach()

# The library: next to the launcher, in ../lib/measure/ of an installed tree, or
# where BOARDSIM_LIBRARY says.
file(MAKE_DIRECTORY "${WORK}/tree/bin" "${WORK}/tree/lib/measure" "${WORK}/bare")
file(COPY "${BOARDSIM}" DESTINATION "${WORK}/tree/bin")
file(COPY "${LIBRARY}" DESTINATION "${WORK}/tree/lib/measure")
file(COPY "${BOARDSIM}" DESTINATION "${WORK}/bare")
set(installed "${WORK}/tree/bin/boardsim")
set(bare "${WORK}/bare/boardsim")
file(REMOVE "${marker}")
execute_process(COMMAND ${EMULATOR} "${installed}" --log "${WORK}/tree.log" -- "${EXIT_WITH}" 5 "${marker}" /dev/spidev0.0
                RESULT_VARIABLE status ERROR_VARIABLE err)
file(STRINGS "${WORK}/tree.log" lines)
list(LENGTH lines count)
if(NOT status EQUAL 5 OR NOT count EQUAL 3)
  fail("installed layout: status ${status}, ${count} log lines (stderr: ${err})")
endif()
execute_process(COMMAND ${EMULATOR} "${bare}" -- "${EXIT_WITH}" 0 "${marker}"
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "^boardsim: cannot find libboardsim\\.so")
  fail("no library: status ${status}, stderr '${err}'")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "BOARDSIM_LIBRARY=${LIBRARY}" ${EMULATOR} "${bare}" --log "${WORK}/named.log"
                        -- "${EXIT_WITH}" 0 "${marker}" /dev/spidev0.1
                RESULT_VARIABLE status ERROR_VARIABLE err)
file(STRINGS "${WORK}/named.log" lines)
list(LENGTH lines count)
if(NOT status EQUAL 0 OR NOT count EQUAL 3)
  fail("BOARDSIM_LIBRARY: status ${status}, ${count} log lines (stderr: ${err})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "BOARDSIM_LIBRARY=${WORK}/missing.so" ${EMULATOR} "${installed}"
                        -- "${EXIT_WITH}" 0 "${marker}"
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "^boardsim: cannot read the library named by BOARDSIM_LIBRARY")
  fail("bad BOARDSIM_LIBRARY: status ${status}, stderr '${err}'")
endif()

# Relative names of the log and a codes file mean the launcher's working directory,
# also for a process that PROGRAM starts after changing its own (a host shell as
# PROGRAM, so native builds only).
if(NOT EMULATOR)
  file(MAKE_DIRECTORY "${WORK}/relative")
  file(WRITE "${WORK}/relative/codes.txt" "7\n")
  execute_process(COMMAND "${BOARDSIM}" --log calls.log --circuit codes:codes.txt -- /bin/sh -c
                          "cd / && '${EXIT_WITH}' 0 '${marker}' /dev/spidev0.0"
                  WORKING_DIRECTORY "${WORK}/relative" RESULT_VARIABLE status ERROR_VARIABLE err)
  file(STRINGS "${WORK}/relative/calls.log" lines)
  list(LENGTH lines count)
  if(NOT status EQUAL 0 OR NOT count EQUAL 3)
    fail("relative names after cd: status ${status}, ${count} log lines (stderr: ${err})")
  endif()
endif()

# The processes that PROGRAM starts share the log: the launcher empties it once and writes
# its time line, each process appends (a host shell as PROGRAM, so native builds only).
if(NOT EMULATOR)
  file(WRITE "${WORK}/shared.log" "old line\n")
  execute_process(COMMAND "${BOARDSIM}" --log "${WORK}/shared.log" -- /bin/sh -c
                          "'${EXIT_WITH}' 0 '${marker}' /dev/spidev0.0 && '${EXIT_WITH}' 0 '${marker}' /dev/spidev0.1"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  file(STRINGS "${WORK}/shared.log" lines)
  list(LENGTH lines count)
  # The time line once, first, then each process's two calls.
  list(GET lines 0 head)
  if(NOT status EQUAL 0 OR NOT count EQUAL 5 OR lines MATCHES "old line" OR NOT head STREQUAL "log=boardsim time=real time_scale=1")
    fail("shared log: status ${status}, lines '${lines}' (stderr: ${err})")
  endif()
endif()
