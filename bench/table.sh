# The summary table of bench/run.sh table: every reader and variant against
# the floor of this machine, measured in the same run. Sourced by run.sh
# (which sets root, build, exe, measure, work, cores and timed).
#
# BENCH_SIZES: the input sizes in MB, each about that many MB of input per
# row (default "10 100"; the full table is BENCH_SIZES="10 100 1000", which
# needs about 12 GB of scratch space and most of an hour).
# BENCH_REPEAT: runs per timing, the best is kept (default 3).
# BENCH_ROWS: an extended regular expression; only the rows whose label
# matches it are run (default: every row).
# BENCH_THREADS: threads of the "all cores" runs (default: unset, the
# runtime's default, every core); on a machine shared with other work fewer
# threads than cores can be faster. The load average is printed with every
# size so that a loaded machine shows. OMP_WAIT_POLICY and the other
# variables of the OpenMP runtime pass through to every conversion; the
# header names OMP_WAIT_POLICY when it is set.

# One row per reader or variant: label | input bytes per unit | generator and
# its arguments | parameter lines, separated by ";", that replace or add to
# those of the generated params.txt. {dir} is the dataset folder, {n} the
# number of units for the wanted size, {grid} three axis sizes of about {n}
# points. A new reader is one more line.
table_rows='
ucd ascii            | 497 | gen_ucd_ascii {dir} {n} 3                      |
ucd ascii old form   | 166 | gen_ucd_ascii {dir} {n} 1 --old                |
ucd binary           | 109 | gen_ucd_binary {dir} {n} 3                     |
ucd binary n_layer 0 | 109 | gen_ucd_binary {dir} {n} 3                     | n_layer = 0
ucd binary n_layer 1 | 109 | gen_ucd_binary {dir} {n} 3                     | n_layer = 1
ucd binary n_layer 5 | 109 | gen_ucd_binary {dir} {n} 3                     | n_layer = 5
stl ascii            | 244 | gen_stl {dir} {n} --ascii                      |
stl binary           | 50  | gen_stl {dir} {n}                              |
field binary data    | 36  | gen_field {dir} irregular {grid} 3 3           |
field text data      | 74  | gen_field {dir} irregular {grid} 3 3 --text    |
plot3d binary        | 797 | gen_plot3d {dir} 4 {grid} 3 2 3                |
plot3d text          | 1866| gen_plot3d {dir} 4 {grid} 3 2 3 --text         |
mixed ucd ascii      | 421 | gen_ucd_ascii {dir} {n} 3 --mixed              |
mixed ucd binary     | 102 | gen_ucd_binary {dir} {n} 3 --mixed --cell-data |
combined file_type 1 | 109 | gen_ucd_binary {dir} {n} 3                     | file_type = 1; file_number = 8
combined file_type 2 | 109 | gen_ucd_binary {dir} {n} 3                     | file_type = 2
combined ft 1 layer 1| 109 | gen_ucd_binary {dir} {n} 3                     | file_type = 1; file_number = 8; n_layer = 1
combined ft 2 layer 1| 109 | gen_ucd_binary {dir} {n} 3                     | file_type = 2; n_layer = 1
vtu appended raw     | 320 | gen_vtk {dir} {n} 3                            |
vtu appended base64  | 427 | gen_vtk {dir} {n} 3 --base64                   |
vtu zlib             | 66  | gen_vtk {dir} {n} 3 --compressor zlib          |
vtu lz4              | 142 | gen_vtk {dir} {n} 3 --compressor lz4           |
vtk legacy binary    | 221 | gen_vtk {dir} {n} 3 --legacy binary            |
vtk legacy ascii     | 292 | gen_vtk {dir} {n} 3 --legacy ascii             |
exodus hex + tet     | 192 | gen_exodus {dir} {n} 10                        |
'
# VTK's own reader of a row's step files, timed in the same run when
# Debian's python3 has vtk: the VTK rows print it under their line.
have_vtk=0
/usr/bin/python3 -c 'import vtk' 2>/dev/null && have_vtk=1
sizes=${BENCH_SIZES:-10 100}
repeat=${BENCH_REPEAT:-3}
all_threads=${BENCH_THREADS:-}
load() { cut -d' ' -f1-3 /proc/loadavg; }
floor_exe=$build/bench/bench_floor
results=$work/table/results.txt
mkdir -p "$work/table"
: > "$results"

trim() { sed -E 's/^ +//; s/ +$//' <<< "$1"; }

# Writes params $1 with the "key = value" lines of $2 (";"-separated) in
# place of the same keys, or added.
apply_params() {
    local file=$1 lines=$2 line key
    IFS=';' read -ra parts <<< "$lines"
    for line in "${parts[@]}"; do
        line=$(trim "$line")
        [ -n "$line" ] || continue
        key=${line%% *}
        if grep -qE "^$key *=" "$file"; then
            sed -i -E "s|^$key *=.*|$line|" "$file"
        else
            echo "$line" >> "$file"
        fi
    done
}

# The input files of a dataset folder: everything the generator wrote but
# its parameter file and what the runs leave.
input_files() {
    find "$1" -maxdepth 1 -type f ! -name params.txt ! -name 'run*' ! -name gen.txt | sort
}

# One conversion of folder $1 with params $2, threads $3 (empty: all cores):
# prints "<seconds> <peak MB>"; the log is $1/run.log.0000.
table_convert() {
    local dir=$1 params=$2 threads=$3
    rm -rf "$dir/out" && mkdir -p "$dir/out"
    rm -f "$dir/run.log.0000" "$dir/run.err.0000"
    # The previous run's output is still being written back; let it finish
    # first, as the floor tool does before each of its write runs.
    sync
    (cd "$dir" && export FILTER_LOGFILE=$dir/run.log FILTER_ERRFILE=$dir/run.err &&
        if [ -n "$threads" ]; then export OMP_NUM_THREADS=$threads; else unset OMP_NUM_THREADS; fi &&
        timed "$exe" "$params")
}

# MB of the model's own arrays, from the counts in a log: coordinates,
# values, and for unstructured meshes ids, connectivity, element ids,
# materials and types (structured grids: one first corner per cell; PLOT3D
# blocks: the eight corners of every cell, and no ids). Passes of a mixed
# mesh: the largest node count, elements and connectivity summed, as the
# split holds the whole mesh.
arrays_mb() {
    awk '/total number of grids/ {if ($NF > n) n = $NF} /total number of elements/ {e += $NF}
         /m_nkinds    =/ {k = $NF} /m_connectsize     :/ {c += $NF; u = 1}
         /Reading PLOT3D config file:/ {p = 1} /param->avsucd *:/ {a = $NF}
         END {b = n * (12 + 4 * k) + (p ? (32 + (a ? 5 : 0)) * e : u ? 4 * n + 4 * c + 9 * e : 4 * e)
              printf "%.1f", b / 1048576}' "$1"
}

# Seconds of read, partition, geometry write and steps (read and write),
# summed over the passes of a log; the split of a mixed mesh counts as read.
phases_of() {
    awk '/\|\|\|\| seconds of input preparation:/ {r += $NF}
         /\|\|\|\| seconds: / {
             for (i = 1; i <= NF; ++i) {
                 v = $(i + 1); sub(",", "", v)
                 if ($i == "read" && $(i - 1) == "seconds:") r += v
                 if ($i == "partition") p += v
                 if ($i == "write" && $(i - 1) == "geometry") g += v
                 if ($i == "read" && $(i - 1) == "steps") s += v
                 if ($i == "write" && $(i - 3) == "steps") s += v
             }
         }
         END {printf "%.3f %.3f %.3f %.3f", r, p, g, s}' "$1"
}

# Seconds of reading in a log: the geometry's and every step's.
read_phase_of() {
    awk '/\|\|\|\| seconds: / {
             for (i = 1; i <= NF; ++i) {
                 v = $(i + 1); sub(",", "", v)
                 if ($i == "read" && ($(i - 1) == "seconds:" || $(i - 1) == "steps")) r += v
             }
         }
         END {printf "%.3f", r}' "$1"
}

min_of() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}'; }

table_row() {
    local mb=$1 label=$2 per_unit=$3 gen=$4 params=$5
    local n side grid key dir
    n=$(awk -v m="$mb" -v b="$per_unit" 'BEGIN {printf "%d", m * 1048576 / b}')
    side=$(awk -v n="$n" 'BEGIN {printf "%d", exp(log(n) / 3) + 0.5}')
    grid="$side $side $(awk -v n="$n" -v s="$side" 'BEGIN {printf "%d", n / (s * s) + 0.5}')"
    gen=${gen//\{n\}/$n}
    gen=${gen//\{grid\}/$grid}
    # Rows with the same generator share their dataset.
    key=$(sed -E 's/\{dir\}//; s/[^A-Za-z0-9]+/_/g' <<< "$gen")
    dir=$work/table/${mb}MB/$key
    gen=${gen//\{dir\}/$dir}
    mkdir -p "$dir"
    if [ ! -f "$dir/params.txt" ]; then
        # shellcheck disable=SC2086
        "$build/bench/"$gen > "$dir/gen.txt"
    fi
    cp "$dir/params.txt" "$dir/run_params.txt"
    apply_params "$dir/run_params.txt" "$params"

    local all="" one="" t p peak="" phases="" read_all_log=""
    for _ in $(seq "$repeat"); do
        read -r t p < <(table_convert "$dir" "$dir/run_params.txt" "$all_threads")
        if [ "$(min_of "$all" "$t")" = "$t" ]; then
            all=$t
            peak=$p
            phases=$(phases_of "$dir/run.log.0000")
            read_all_log=$(read_phase_of "$dir/run.log.0000")
        fi
    done
    local arrays
    arrays=$(arrays_mb "$dir/run.log.0000")
    local read_one=""
    for _ in $(seq "$repeat"); do
        read -r t _ < <(table_convert "$dir" "$dir/run_params.txt" 1)
        if [ "$(min_of "$one" "$t")" = "$t" ]; then
            one=$t
            read_one=$(read_phase_of "$dir/run.log.0000")
        fi
    done
    # The output of the last run is the tree the floor tool copies.
    local floor_line floor in_b out_b files
    # shellcheck disable=SC2046
    floor_line=$("$floor_exe" --repeat "$repeat" "$dir/out" $(input_files "$dir") 2>/dev/null)
    floor=$(sed -E 's/.*floor_s=([0-9.]+).*/\1/' <<< "$floor_line")
    in_b=$(sed -E 's/.*in_bytes=([0-9]+).*/\1/' <<< "$floor_line")
    out_b=$(sed -E 's/.*out_bytes=([0-9]+).*/\1/' <<< "$floor_line")
    files=$(sed -E 's/.*files=([0-9]+).*/\1/' <<< "$floor_line")
    local r pp g s
    read -r r pp g s <<< "$phases"
    local read_all=$read_all_log
    awk -v l="$label" -v i="$in_b" -v o="$out_b" -v f="$files" -v a="$all" -v one="$one" -v fl="$floor" \
        -v pk="$peak" -v ar="$arrays" -v r="$r" -v p="$pp" -v g="$g" -v s="$s" 'BEGIN {
        printf "%-21s %8.1f %8.1f %6d %7.3f %7.3f %7.3f %6.2f %6.2f %6.2f %6.2f  %6.3f %6.3f %6.3f %6.3f\n",
            l, i / 1048576, o / 1048576, f, a, one, fl, a / fl, one / fl, one / a, (ar > 0 ? pk / ar : 0), r, p, g, s }'
    echo "$mb|$label|$in_b|$all|$one|$pp" >> "$results"
    case $gen in gen_vtk*) vtk_line "$dir" "$all" "$floor" "$read_all" "$read_one" ;; esac
}

# Under a VTK row: the read phases (geometry and steps) with one thread and
# all cores, the bound of a coded (base64 or compressed) file, 2 floors plus
# the one-thread read phase shared by the cores, and VTK's own read of the
# same files.
vtk_line() {
    local dir=$1 all=$2 floor=$3 read_all=$4 read_one=$5 files vtk_s=- t
    files=$(find "$dir" -maxdepth 1 -name 'bench_*.vt[uk]' | sort | tr '\n' ' ')
    if [ $have_vtk = 1 ]; then
        for _ in $(seq "$repeat"); do
            # Timed inside python: its start and the import of vtk do not count.
            # shellcheck disable=SC2086
            t=$(/usr/bin/python3 -c "import sys, time, vtk
start = time.perf_counter()
for f in sys.argv[1:]:
    r = vtk.vtkUnstructuredGridReader() if f.endswith('.vtk') else vtk.vtkXMLUnstructuredGridReader()
    r.SetFileName(f); r.Update()
    if r.GetOutput().GetNumberOfCells() == 0: sys.exit(1)
print('%.3f' % (time.perf_counter() - start))" $files) || t=-
            [ "$t" = - ] || vtk_s=$(min_of "${vtk_s#-}" "$t")
        done
    fi
    awk -v a="$all" -v f="$floor" -v r1="$read_one" -v ra="$read_all" -v c="$cores" -v v="$vtk_s" 'BEGIN {
        printf "  %-19s read 1thr %.3f all %.3f (x%.1f); 2 floor + read_1thr / %d = %.3f, all_s / it %.2f; vtk read %s%s\n",
            "", r1, ra, (ra > 0 ? r1 / ra : 0), c, 2 * f + r1 / c, a / (2 * f + r1 / c), v,
            (v == "-" ? "" : sprintf(" s, all_s / vtk read %.2f", a / v)) }'
}

echo "== summary: every reader against the floor (read the input + write the same files from memory),"
echo "   best of $repeat runs each, ${all_threads:-all $cores} threads ($cores cores) and one thread;" \
    "sizes: ${sizes// /, } MB of input${OMP_WAIT_POLICY:+; OMP_WAIT_POLICY=$OMP_WAIT_POLICY}"
for mb in $sizes; do
    echo "-- about $mb MB of input per row; load average $(load)"
    printf '%-21s %8s %8s %6s %7s %7s %7s %6s %6s %6s %6s  %6s %6s %6s %6s\n' reader in_MB out_MB files \
        all_s 1thr_s floor_s ratio 1thr_r speedup peak/a read part geom steps
    while IFS='|' read -r label per_unit gen params; do
        label=$(trim "$label")
        [ -n "$label" ] || continue
        [ -z "${BENCH_ROWS:-}" ] || grep -qE "$BENCH_ROWS" <<< "$label" || continue
        table_row "$mb" "$label" "$(trim "$per_unit")" "$(trim "$gen")" "$params"
    done <<< "$table_rows"
done
echo "   load average at the end $(load)"
echo "   ratio = all_s / floor_s, 1thr_r = 1thr_s / floor_s, speedup = 1thr_s / all_s,"
echo "   peak/a = peak resident memory / the model's arrays; read .. steps: seconds of the phases, all cores"

# Growth: seconds per input MB at each size, all cores and one thread, the
# spread (largest over smallest) and the growth: the largest rise of the
# seconds per MB from one size to the next. Linear growth is 1; above 1.25
# the cost grows faster than the input. The fixed cost of creating the same
# number of files at every size makes the small sizes dear per MB, which is
# a spread but no growth.
if [ "$(wc -w <<< "$sizes")" -gt 1 ]; then
    echo "-- seconds per input MB by size (all cores | one thread), largest / smallest and growth of each"
    awk -F'|' '{k = $2; if (!(k in seen)) {seen[k] = 1; order[++n] = k}
                a = $4 / ($3 / 1048576); o = $5 / ($3 / 1048576)
                la[k] = la[k] sprintf(" %8.5f", a); lo[k] = lo[k] sprintf(" %8.5f", o)
                if (!(k in amin) || a < amin[k]) amin[k] = a; if (a > amax[k]) amax[k] = a
                if (!(k in omin) || o < omin[k]) omin[k] = o; if (o > omax[k]) omax[k] = o
                if (k in aprev) {if (a / aprev[k] > ag[k]) ag[k] = a / aprev[k]; if (o / oprev[k] > og[k]) og[k] = o / oprev[k]}
                aprev[k] = a; oprev[k] = o}
         END {printf "%-21s %s spread growth | %s spread growth\n", "reader", "s/MB ...", "s/MB ..."
              for (i = 1; i <= n; ++i) {k = order[i]
              printf "%-21s%s %6.2f %6.2f |%s %6.2f %6.2f\n", k, la[k], amax[k] / amin[k], ag[k], lo[k],
                     omax[k] / omin[k], og[k]}}' \
        "$results"
fi
# Partition at n_layer 5 over n_layer 1, per size.
awk -F'|' '$2 == "ucd binary n_layer 1" {p1[$1] = $6; t1[$1] = $4} $2 == "ucd binary n_layer 5" {p5[$1] = $6; t5[$1] = $4}
     END {for (m in p1) if (m in p5) printf "-- %s MB: n_layer 5 / n_layer 1: partition %.2f, conversion %.2f\n",
          m, p5[m] / p1[m], t5[m] / t1[m]}' "$results"
