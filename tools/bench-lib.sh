# Sourced by the benchmark scripts: the input they share, the median, the
# time of a whole command, and commands that take turns.

# bench_input DIR SECONDS: the path of DIR/input-<SECONDS>s.wav, made the
# first time: tones of 440 and 1250 Hz, one to a channel, at -9 dB under
# pink noise at -24 dB, 44.1 kHz stereo 16-bit.
bench_input() {
    local dir=$1 seconds=$2 f
    f=$dir/input-${seconds}s.wav
    if [ ! -f "$f" ]; then
        mkdir -p "$dir"
        sox -n -r 44100 -c 2 -b 16 "$dir/tones.wav" synth "$seconds" sine 440 sine 1250 remix 1 2 gain -9
        sox -n -r 44100 -c 2 -b 16 "$dir/noise.wav" synth "$seconds" pinknoise gain -24
        sox -m "$dir/tones.wav" "$dir/noise.wav" "$f"
        rm -f "$dir/tones.wav" "$dir/noise.wav"
    fi
    printf '%s\n' "$f"
}

# bench_median [NUMBER...]: the median of the arguments, or of the numbers
# on standard input, one to a line; of an even count, the mean of the two
# middle ones.
bench_median() {
    { if [ $# -gt 0 ]; then printf '%s\n' "$@"; else cat; fi; } | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_min [NUMBER...]: the smallest, likewise.
bench_min() {
    { if [ $# -gt 0 ]; then printf '%s\n' "$@"; else cat; fi; } | sort -g | head -n 1
}

# bench_cpu_wall COMMAND...: "CPU WALL" seconds of the whole command, CPU
# being user plus system time of it and its children; its output is thrown
# away, and it fails when the command does.
bench_cpu_wall() {
    local TIMEFORMAT='%3U %3S %3R' times
    times=$( { time "$@" >/dev/null 2>&1 </dev/null; } 2>&1 ) || return 1
    awk '{ printf "%.3f %.3f\n", $1 + $2, $3 }' <<<"$times"
}

# bench_turns ROUNDS COMMAND...: runs the commands one after another, A B A
# B ..., ROUNDS times, so that all of them see the same state of a machine
# whose speed drifts; prints a line a round with what each printed, joined
# by spaces. Each command is a word: a shell function or a program.
bench_turns() {
    local rounds=$1 line command
    shift
    for _ in $(seq "$rounds"); do
        line=
        for command in "$@"; do
            line+="$("$command" | tr '\n' ' ')" || return 1
        done
        printf '%s\n' "${line% }"
    done
}

# bench_column K: the K-th figure of each line on standard input.
bench_column() {
    awk -v k="$1" '{ print $k }'
}

# bench_ratio A B: the A-th figure over the B-th of each line on standard input.
bench_ratio() {
    awk -v a="$1" -v b="$2" '{ print $a / $b }'
}
