#!/usr/bin/env bash
# Benchmark: builds a Release binary, generates large datasets in a scratch
# directory and prints the figures. Not part of the tests.
#   bench/run.sh [all|partition|ascii|binary|stl|mixed|combined|field|plot3d|mpi|ids|vtk]   (BENCH_DIR sets the scratch directory)
#   bench/run.sh startup  --version: seconds, peak memory and the shared libraries loaded
#   bench/run.sh shared  conversions quiet and beside one busy loop per core, per OpenMP wait policy
#   bench/run.sh table   the summary of every reader against this machine's floor (bench/table.sh:
#                        BENCH_SIZES="10 100 1000" for the full three sizes)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
work=${BENCH_DIR:-/tmp/trov_bench}
what=${1:-all}
cores=$(nproc)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFILTER_TESTS=OFF >/dev/null
# At most four jobs: the machine is shared with other builds.
cmake --build "$build" -j"${BENCH_JOBS:-4}" >/dev/null
exe=$build/trov_filter
measure=$build/bench/bench_measure
mkdir -p "$work"
echo "machine: $cores cores"

mb() { du -sb "$@" | awk '{s += $1} END {printf "%.1f", s / 1048576}'; }
# Runs a command and prints "<seconds> <peak MB>".
timed() {
    local out
    out=$("$measure" "$@" 2>&1 >/dev/null | tail -n 1) || { echo "failed: $* ($out)" >&2; exit 1; }
    echo "$out" | sed -E 's/seconds=([0-9.]+) peak_mb=([0-9.]+).*/\1 \2/'
}
# Best of three, as for the conversions: single runs on a shared machine vary.
best_of_3() {
    local best="" t
    for _ in 1 2 3; do
        t=$("$@")
        best=$(awk -v a="$best" -v b="$t" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}')
    done
    echo "$best"
}
cat_once() { timed sh -c "cat $* > /dev/null" | cut -d' ' -f1; }
cat_seconds() { best_of_3 cat_once "$@"; }
# Seconds to write N bytes with dd, the write side of the raw limit.
dd_once() {
    timed sh -c "dd if=/dev/zero of='$work/dd.tmp' bs=1M count=$(( ($1 + 1048575) / 1048576 )) status=none" | cut -d' ' -f1
    rm -f "$work/dd.tmp"
}
dd_seconds() { best_of_3 dd_once "$1"; }
# MB of the mesh model's own arrays (coordinates, ids, values, connectivity,
# element ids, materials, types), from the counts in the last run's log.
mesh_mb() {
    awk '/total number of grids/ {n = $NF} /total number of elements/ {e = $NF}
         /m_nkinds    =/ {k = $NF} /m_connectsize     :/ {c = $NF}
         END {printf "%.1f", (n * (12 + 4 + 4 * k) + 4 * c + 9 * e) / 1048576}' "$1"
}
# Converts with params file $1 at end step $2 and thread count $3 (empty: all).
convert() {
    local params=$1 end=$2 threads=$3 dir
    dir=$(dirname "$params")
    rm -rf "$dir/out" && mkdir -p "$dir/out"
    sed -E "s/^end_step.*/end_step = $end/" "$params" > "$dir/run_params.txt"
    rm -f "$dir/bench.log.0000" "$dir/bench.err.0000"
    (cd "$dir" && export FILTER_LOGFILE=$dir/bench.log FILTER_ERRFILE=$dir/bench.err &&
        if [ -n "$threads" ]; then export OMP_NUM_THREADS=$threads; else unset OMP_NUM_THREADS; fi &&
        timed "$exe" "$dir/run_params.txt")
}

# Start-up: --version, best of 20 runs, and the shared libraries the program
# loads (an Exodus input adds netCDF and what it pulls in, at its first file).
if [ "$what" = startup ]; then
    best=""
    for _ in $(seq 20); do
        t=$(timed "$exe" --version)
        best=$(awk -v a="$best" -v b="$t" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}')
    done
    echo "--version: $(cut -d' ' -f1 <<< "$best") s, peak $(cut -d' ' -f2 <<< "$best") MB;" \
        "$(ldd "$exe" | wc -l) shared libraries"
    exit 0
fi

if [ "$what" = table ]; then
    . "$root/bench/table.sh"
    exit 0
fi

# Table of one dataset: geometry phase and per-step seconds from runs with one
# and with all steps, each the best of three.
dataset_table() {
    local label=$1 params=$2 nsteps=$3 raw=$4 inputs=$5
    local in_mb out_mb
    in_mb=$(mb $inputs)
    printf '%-20s %7s %8s %8s %8s %8s %8s %8s %8s\n' "$label" threads in_MB out_MB geom_s step_s total_s in_MB/s peak_MB
    for threads in 1 ""; do
        local t1="" tn="" peak="" a b
        for _ in 1 2 3; do
            read -r a _ < <(convert "$params" 1 "$threads")
            read -r b peak < <(convert "$params" "$nsteps" "$threads")
            t1=$(awk -v x="$t1" -v y="$a" 'BEGIN {print (x == "" || y + 0 < x + 0) ? y : x}')
            tn=$(awk -v x="$tn" -v y="$b" 'BEGIN {print (x == "" || y + 0 < x + 0) ? y : x}')
        done
        out_mb=$(mb "$(dirname "$params")/out")
        local step geom
        step=$(awk -v a="$t1" -v b="$tn" -v n="$nsteps" 'BEGIN {printf "%.3f", (n > 1 ? (b - a) / (n - 1) : 0)}')
        geom=$(awk -v a="$t1" -v s="$step" 'BEGIN {printf "%.3f", a - s}')
        printf '%-20s %7s %8s %8s %8s %8s %8s %8s %8s\n' "" "${threads:-$cores}" "$in_mb" "$out_mb" "$geom" "$step" "$tn" \
            "$(awk -v m="$in_mb" -v t="$tn" 'BEGIN {printf "%.1f", m / t}')" "$peak"
        if [ -n "$threads" ]; then last_total_one=$tn; else last_total_all=$tn; fi
    done
    local mesh
    mesh=$(mesh_mb "$(dirname "$params")/bench.log.0000")
    echo "  raw limit: $raw s; mesh model arrays $mesh MB, peak / mesh arrays $(awk -v p="$peak" -v m="$mesh" 'BEGIN {printf "%.2f", p / m}')"
}

if [ "$what" = all ] || [ "$what" = partition ]; then
    echo "== octree + distribution + collection (in memory)"
    "$build/bench/bench_partition"
fi

if [ "$what" = all ] || [ "$what" = ascii ]; then
    echo "== AVS UCD ASCII, 1M hexahedra, 3 steps, n_layer 3"
    d=$work/ascii
    mkdir -p "$d"
    [ -f "$d/bench.inp" ] || "$build/bench/gen_ucd_ascii" "$d" 1000000 3
    cat_s=$(cat_seconds "$d/bench.inp")
    in_mb=$(mb "$d/bench.inp")
    echo "  cat: $cat_s s, $(awk -v m="$in_mb" -v t="$cat_s" 'BEGIN {printf "%.1f", m / t}') MB/s"
    dataset_table "ucd ascii" "$d/params.txt" 3 "$cat_s" "$d/bench.inp"
    awk -v c="$cat_s" -v one="$last_total_one" -v all="$last_total_all" 'BEGIN {
        printf "  ratio of cat MB/s: 1 thread 1/%.1f (target 1/40), all cores 1/%.1f (target 1/10)\n", one / c, all / c }'
fi

if [ "$what" = all ] || [ "$what" = binary ]; then
    for kind in plain shuffled; do
        echo "== AVS UCD binary series, 1M hexahedra, 2 node components, 10 steps, markers, ids $kind, n_layer 3"
        d=$work/binary_$kind
        flag=""
        [ $kind = shuffled ] && flag=--shuffle
        mkdir -p "$d"
        [ -f "$d/params.txt" ] || "$build/bench/gen_ucd_binary" "$d" 1000000 10 --markers $flag
        inputs=$(ls "$d"/*.dat 2>/dev/null | grep -v '/out/' | tr '\n' ' ')
        read -r t _ < <(convert "$d/params.txt" 10 "")
        out_bytes=$(du -sb "$d/out" | cut -f1)
        raw=$(awk -v a="$(cat_seconds $inputs)" -v b="$(dd_seconds "$out_bytes")" 'BEGIN {printf "%.3f", a + b}')
        dataset_table "ucd binary ($kind)" "$d/params.txt" 10 "$raw" "$inputs"
        awk -v t="$last_total_all" -v r="$raw" 'BEGIN {printf "  conversion / raw limit: %.2f (target <= 3)\n", t / r}'
        eval "binary_$kind=$last_total_all"
    done
    awk -v a="$binary_plain" -v b="$binary_shuffled" 'BEGIN {printf "  shuffled / plain ids: %.2f (target <= 1.1)\n", b / a}'
fi

if [ "$what" = all ] || [ "$what" = stl ]; then
    echo "== binary STL, 2M facets, n_layer 3"
    d=$work/stl
    mkdir -p "$d"
    [ -f "$d/bench.stl" ] || "$build/bench/gen_stl" "$d" 2000000
    read -r t _ < <(convert "$d/params.txt" 1 "")
    out_bytes=$(du -sb "$d/out" | cut -f1)
    raw=$(awk -v a="$(cat_seconds "$d/bench.stl")" -v b="$(dd_seconds "$out_bytes")" 'BEGIN {printf "%.3f", a + b}')
    dataset_table "stl binary" "$d/params.txt" 1 "$raw" "$d/bench.stl"
    awk -v t="$last_total_all" -v r="$raw" 'BEGIN {printf "  conversion / raw limit: %.2f (target <= 3)\n", t / r}'
fi

if [ "$what" = all ] || [ "$what" = mixed ]; then
    echo "== mixed element types (multi_element_type), 3 steps, node and cell data, n_layer 3"
    echo "   mixed: about 1M cells, half hexahedra, half prisms (interleaved); single-type baselines of"
    echo "   hexahedra with the same cell count and with the same node count; best of 3 at 1 thread and all cores"
    # Best total seconds of three conversions of params $1 at thread count $2 (empty: all).
    best_total() {
        local best="" t
        for _ in 1 2 3; do
            read -r t _ < <(convert "$1" 3 "$2")
            best=$(awk -v a="$best" -v b="$t" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}')
        done
        echo "$best"
    }
    # "<nodes> <cells>": the mesh's nodes as its generator gave them, the cells of the last conversion.
    sizes() {
        local d
        d=$(dirname "$1")
        echo "$(grep -oE '[0-9]+ nodes' "$d/gen.txt" | cut -d' ' -f1)" \
            "$(awk '/total number of elements/ {e += $NF} END {print e}' "$d/bench.log.0000")"
    }
    printf '%-8s %-12s %9s %9s %8s %8s %8s %8s\n' input dataset nodes cells 1thr_s ratio all_s ratio
    for form in ascii binary; do
        for set in mixed same_cells same_nodes; do
            d=$work/mixed_${form}_$set
            mkdir -p "$d"
            cells=1000000
            flags=""
            [ $set = mixed ] && flags=--mixed
            # The mixed mesh's grid has three quarters of its cells.
            [ $set = same_nodes ] && cells=750000
            if [ ! -f "$d/params.txt" ]; then
                if [ $form = ascii ]; then
                    "$build/bench/gen_ucd_ascii" "$d" $cells 3 $flags > "$d/gen.txt"
                else
                    "$build/bench/gen_ucd_binary" "$d" $cells 3 --cell-data $flags > "$d/gen.txt"
                fi
            fi
            one=$(best_total "$d/params.txt" 1)
            all=$(best_total "$d/params.txt" "")
            eval "one_$set=$one; all_$set=$all"
            read -r nodes elems < <(sizes "$d/params.txt")
            r1="" ra=""
            if [ $set != mixed ]; then
                r1=$(awk -v m="$one_mixed" -v s="$one" 'BEGIN {printf "%.2f", m / s}')
                ra=$(awk -v m="$all_mixed" -v s="$all" 'BEGIN {printf "%.2f", m / s}')
            fi
            printf '%-8s %-12s %9s %9s %8s %8s %8s %8s\n' "$form" "$set" "$nodes" "$elems" "$one" "$r1" "$all" "$ra"
            # Nothing of the split may stay behind.
            if ls "$d/out" | grep -qE '^[0-9]{2}-(case|bench)[0-9]+(\.dat)?$'; then
                echo "  per-type step files left in $d/out" >&2
            fi
        done
        echo "  $form: mixed / single-type (target at most 2): $(awk -v a="$one_mixed" -v b="$one_same_cells" \
            -v c="$one_same_nodes" -v d="$all_mixed" -v e="$all_same_cells" -v f="$all_same_nodes" \
            'BEGIN {printf "1 thread %.2f (same cells) %.2f (same nodes); all cores %.2f / %.2f", a / b, a / c, d / e, d / f}')"
    done
fi

if [ "$what" = all ] || [ "$what" = combined ]; then
    echo "== combined output modes against file_type 0: AVS UCD binary series, 1M hexahedra, 10 steps, n_layer 3"
    d=$work/binary_plain
    mkdir -p "$d"
    [ -f "$d/params.txt" ] || "$build/bench/gen_ucd_binary" "$d" 1000000 10 --markers
    printf '%-28s %7s %8s %8s %8s %9s\n' "mode" threads total_s peak_MB "t/ft0" "peak/ft0"
    for threads in 1 ""; do
        base_t="" base_p=""
        for mode in "0 0" "1 8" "2 0"; do
            read -r ft num <<< "$mode"
            printf 'file_type = %s\nfile_number = %s\n' "$ft" "$num" | cat "$d/params.txt" - > "$d/params_ft$ft.txt"
            best="" top=""
            for _ in 1 2 3; do
                # The previous run's output is still being written back; let it finish first.
                sync
                read -r t p < <(convert "$d/params_ft$ft.txt" 10 "$threads")
                best=$(awk -v a="$best" -v b="$t" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}')
                top=$(awk -v a="$top" -v b="$p" 'BEGIN {print (a == "" || b + 0 > a + 0) ? b : a}')
            done
            [ "$ft" = 0 ] && base_t=$best && base_p=$top
            label="file_type $ft"
            [ "$ft" = 1 ] && label="file_type 1, file_number $num"
            printf '%-28s %7s %8s %8s %8s %9s\n' "$label" "${threads:-$cores}" "$best" "$top" \
                "$(awk -v a="$best" -v b="$base_t" 'BEGIN {printf "%.2f", a / b}')" \
                "$(awk -v a="$top" -v b="$base_p" 'BEGIN {printf "%.2f", a / b}')"
        done
    done
    echo "  target: t/ft0 <= 1 and peak/ft0 <= 1 for both combined modes"
fi

if [ "$what" = all ] || [ "$what" = field ]; then
    for kind in irregular uniform; do
        echo "== AVS field file, $kind grid of 200 x 200 x 200 points, 2 value components in binary files kept open over 5 steps, n_layer 3"
        d=$work/field_$kind
        mkdir -p "$d"
        [ -f "$d/params.txt" ] || "$build/bench/gen_field" "$d" $kind 200 200 200 5 3
        inputs=$(ls "$d"/field.fld "$d"/*.dat | tr '\n' ' ')
        read -r t _ < <(convert "$d/params.txt" 5 "")
        out_bytes=$(du -sb "$d/out" | cut -f1)
        raw=$(awk -v a="$(cat_seconds $inputs)" -v b="$(dd_seconds "$out_bytes")" 'BEGIN {printf "%.3f", a + b}')
        dataset_table "field ($kind)" "$d/params.txt" 5 "$raw" "$inputs"
        awk -v t="$last_total_all" -v r="$raw" 'BEGIN {printf "  conversion / raw limit: %.2f (target <= 2)\n", t / r}'
    done
fi

if [ "$what" = all ] || [ "$what" = plot3d ]; then
    echo "== PLOT3D, 8 blocks of about 1M points, framed little-endian 64-bit, solution and 2-variable function files over 3 steps, n_layer 2"
    d=$work/plot3d
    mkdir -p "$d"
    [ -f "$d/params.txt" ] || "$build/bench/gen_plot3d" "$d" 8 100 100 100 3 2 2
    inputs=$(ls "$d"/grid.xyz "$d"/flow*.q "$d"/func*.f | tr '\n' ' ')
    read -r t _ < <(convert "$d/params.txt" 3 "")
    out_bytes=$(du -sb "$d/out" | cut -f1)
    raw=$(awk -v a="$(cat_seconds $inputs)" -v b="$(dd_seconds "$out_bytes")" 'BEGIN {printf "%.3f", a + b}')
    dataset_table "plot3d" "$d/params.txt" 3 "$raw" "$inputs"
    awk -v t="$last_total_all" -v r="$raw" 'BEGIN {printf "  conversion / raw limit: %.2f (target <= 2)\n", t / r}'
fi

if [ "$what" = all ] || [ "$what" = mpi ]; then
    echo "== MPI: AVS UCD binary series, 1M hexahedra, 24 steps, markers, n_layer 3; processes x threads"
    mpi_build=$root/build-bench-mpi
    if ! cmake -S "$root" -B "$mpi_build" -DCMAKE_BUILD_TYPE=Release -DFILTER_TESTS=OFF -DFILTER_MPI=ON \
        >/dev/null 2>&1 || ! cmake --build "$mpi_build" -j"$cores" --target trov_filter >/dev/null 2>&1; then
        echo "  skipped: no MPI build (needs libopenmpi-dev and openmpi-bin)"
    else
        d=$work/binary_24
        mkdir -p "$d"
        [ -f "$d/params.txt" ] || "$build/bench/gen_ucd_binary" "$d" 1000000 24 --markers >/dev/null
        export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
        # "<total seconds> <step loop seconds>" of one conversion of the 24 steps
        # by $1 processes of $2 threads each ($1 = 0: the plain build, all cores,
        # whose log has no step loop figure). Open MPI would bind each process to
        # one core; its threads need the cores of their share. On one node, the
        # shared-memory transport alone starts fastest.
        mpi_once() {
            local procs=$1 threads=$2 total
            rm -rf "$d/out" && mkdir -p "$d/out"
            rm -f "$d"/bench.log.* "$d"/bench.err.*
            sync
            total=$(cd "$d" && export FILTER_LOGFILE=$d/bench.log FILTER_ERRFILE=$d/bench.err &&
                if [ "$procs" = 0 ]; then unset OMP_NUM_THREADS; timed "$exe" "$d/params.txt"
                else OMP_NUM_THREADS=$threads timed mpirun --oversubscribe --bind-to none \
                    --mca pml ob1 --mca btl self,vader -n "$procs" "$mpi_build/trov_filter" "$d/params.txt"; fi |
                cut -d' ' -f1)
            echo "$total $(awk '/geometry phase of/ {g = $(NF - 1)} /step loop of/ {l = $(NF - 1)}
                /index ranges of/ {x = $(NF - 1)} END {print l, g, x}' "$d/bench.log.0000")"
        }
        # Best of five of each figure: total, step loop, geometry phase, index ranges.
        mpi_best() {
            local best=(- - - -) now i
            for _ in 1 2 3 4 5; do
                read -r -a now < <(mpi_once "$1" "$2")
                for i in 0 1 2 3; do
                    best[i]=$(awk -v a="${best[i]}" -v b="${now[i]:--}" \
                        'BEGIN {print (a == "-" || (b != "-" && b + 0 < a + 0)) ? b : a}')
                done
            done
            echo "${best[*]}"
        }
        printf '%-6s %9s %8s %9s %11s %14s %8s %8s\n' build processes threads total_s step_loop_s loop_speedup \
            geom_s index_s
        base_loop="" plain_total=""
        for run in "0 $cores" "1 1" "2 1" "4 1" "1 $cores" "2 $((cores / 2))" "4 $((cores / 4))"; do
            read -r procs threads <<< "$run"
            read -r total loop geom index < <(mpi_best "$procs" "$threads")
            [ "$run" = "1 1" ] && base_loop=$loop
            [ "$procs" = 0 ] && plain_total=$total
            speed=""
            [ "$threads" = 1 ] && [ "$procs" != 0 ] && speed=$(awk -v a="$base_loop" -v b="$loop" 'BEGIN {printf "%.2f", a / b}')
            label=mpi
            [ "$procs" = 0 ] && label=plain
            printf '%-6s %9s %8s %9s %11s %14s %8s %8s\n' "$label" "$(( procs > 0 ? procs : 1 ))" "$threads" "$total" \
                "$loop" "$speed" "$geom" "$index"
            eval "total_${procs}_${threads}=$total loop_${procs}_${threads}=$loop"
        done
        four=total_4_$((cores / 4))
        awk -v a="${!four}" -v b="$plain_total" 'BEGIN {printf "  4 processes x cores/4 threads / plain all cores: %.2f (target <= 1)\n", a / b}'
        echo "  target: 4 processes x 1 thread step loop at least 3.2 times as fast as 1 x 1"
        # What the step loop can not beat: creating its files (the ones named
        # by step and sub-volume) in the one output folder, whose lock every
        # create takes in turn, however many processes or threads share it.
        floor_line=$("$build/bench/bench_floor" --match '_[0-9]+_[0-9]+_[0-9]+[._]' "$d/out" "$d"/case_*.dat 2>/dev/null)
        step_write=$(sed -n 's/.*write_s=\([0-9.]*\).*/\1/p' <<< "$floor_line")
        step_files=$(sed -n 's/.*files=\([0-9]*\).*/\1/p' <<< "$floor_line")
        step_bytes=$(sed -n 's/.*out_bytes=\([0-9]*\).*/\1/p' <<< "$floor_line")
        if [ -n "$step_write" ]; then
            awk -v w="$step_write" -v f="$step_files" -v b="$step_bytes" -v base="$base_loop" -v four="$loop_4_1" '
                BEGIN {
                    printf "  step files alone (%d files, %.0f MB) created from memory, best over 1 .. all threads: %.3f s\n", f, b / 1e6, w
                    printf "  4 x 1 step loop / that floor: %.2f; the most speed-up it leaves: 1 x 1 step loop / floor = %.2f\n", four / w, base / w
                }'
        fi

        # The mesh held in shares: each process's peak resident memory against
        # the mesh's arrays over R. The larger mesh takes 6 steps, to spare
        # the shared disk.
        echo "== MPI shares: peak resident memory per process (cores / R threads each)"
        big=$work/binary_4x
        mkdir -p "$big"
        [ -f "$big/params.txt" ] || "$build/bench/gen_ucd_binary" "$big" 4000000 6 --markers >/dev/null
        printf '%-10s %3s %7s %8s %7s %7s %10s %10s %10s %10s %7s\n' mesh R threads total_s geom_s loop_s arrays_MB \
            arrays/R_MB peak_max_MB peak_min_MB target
        for set in "$d 1M_x24" "$big 4M_x6"; do
            read -r dir name <<< "$set"
            fixed=""
            for procs in 1 2 4 8; do
                threads=$(( cores / procs > 0 ? cores / procs : 1 ))
                rm -rf "$dir/out" && mkdir -p "$dir/out"
                rm -f "$dir"/bench.log.* "$dir"/bench.err.*
                sync
                total=$(cd "$dir" && export FILTER_LOGFILE=$dir/bench.log FILTER_ERRFILE=$dir/bench.err &&
                    OMP_NUM_THREADS=$threads timed mpirun --oversubscribe --bind-to none --mca pml ob1 \
                        --mca btl self,vader -n "$procs" "$mpi_build/trov_filter" "$dir/params.txt" | cut -d' ' -f1)
                # The arrays one process would hold: coordinates, ids and four
                # value columns per node; id, material, type and eight corners
                # per element.
                read -r arrays geom loop < <(awk '/total number of grids/ {n = $NF} /total number of elements/ {e = $NF}
                    /geometry phase of/ {g = $(NF - 1)} /step loop of/ {l = $(NF - 1)}
                    END {printf "%.1f %s %s\n", (n * 32 + e * 41) / 1048576, g, l}' "$dir/bench.log.0000")
                read -r peak_max peak_min < <(cat "$dir"/bench.log.* | awk '/peak resident memory of process/ {
                    m = $(NF - 1) / 1024; if (hi == "" || m > hi) hi = m; if (lo == "" || m < lo) lo = m }
                    END {printf "%.1f %.1f\n", hi, lo}')
                # The R = 1 run's memory beyond the arrays is the fixed part.
                [ "$procs" = 1 ] && fixed=$(awk -v p="$peak_max" -v a="$arrays" 'BEGIN {print p - a}')
                share=$(awk -v a="$arrays" -v r="$procs" 'BEGIN {printf "%.1f", a / r}')
                target=$(awk -v s="$share" -v f="$fixed" -v p="$peak_max" \
                    'BEGIN {t = 1.5 * s + f; printf "%s", (p <= t ? "met" : "missed") " (" int(t) ")"}')
                printf '%-10s %3s %7s %8s %7s %7s %10s %10s %10s %10s %7s\n' "$name" "$procs" "$threads" "$total" \
                    "${geom:--}" "${loop:--}" "$arrays" "$share" "$peak_max" "$peak_min" "$target"
            done
        done
        echo "  target: every process's peak <= 1.5 x arrays / R + the R = 1 run's memory beyond its arrays;"
        echo "  geometry phase at R = 4 at most the R = 1 phase"
        rm -rf "$big"
    fi
fi

if [ "$what" = all ] || [ "$what" = ids ]; then
    echo "== node ids: 200k nodes of a UCD ASCII mesh, ids scattered at random vs chosen to share one probe run of the id index"
    for kind in spread run; do
        d=$work/ids_$kind
        mkdir -p "$d"
        [ -f "$d/ids.inp" ] || "$build/bench/gen_ids" "$d" 200000 $kind
        t=""
        for _ in 1 2 3; do
            read -r a peak < <(convert "$d/params.txt" 1 "")
            t=$(awk -v x="$t" -v y="$a" 'BEGIN {print (x == "" || y + 0 < x + 0) ? y : x}')
        done
        printf '  %-8s %8s s %8s MB peak\n' "$kind" "$t" "$peak"
        eval "ids_$kind=$t"
    done
    awk -v a="$ids_spread" -v b="$ids_run" 'BEGIN {printf "  chosen / scattered ids: %.2f (target <= 2)\n", b / a}'
fi

if [ "$what" = all ] || [ "$what" = vtk ]; then
    echo "== VTK reader alone: 1M hexahedra, 3 steps of VTU and legacy VTK (geometry from step 1, data from all)"
    have_vtk=0
    /usr/bin/python3 -c 'import vtk' 2>/dev/null && have_vtk=1
    echo "   load average $(cut -d' ' -f1-3 /proc/loadavg)${OMP_WAIT_POLICY:+; OMP_WAIT_POLICY=$OMP_WAIT_POLICY}"
    printf '  %-16s %9s %9s %9s %9s %8s %10s\n' form MB cat_s one_s all_s speedup vtk_read_s
    for form in raw base64 zlib lz4 legacy_binary legacy_ascii; do
        d=$work/vtk_$form
        ext=vtu
        label="appended $form"
        case $form in
        raw) flags="" ;;
        base64) flags="--base64" ;;
        zlib | lz4) flags="--compressor $form" ;;
        legacy_*) flags="--legacy ${form#legacy_}" ext=vtk label="legacy ${form#legacy_}" ;;
        esac
        # shellcheck disable=SC2086
        [ -f "$d/bench_00003.$ext" ] || "$build/bench/gen_vtk" "$d" 1000000 3 $flags > /dev/null
        files="$d/bench_00001.$ext $d/bench_00002.$ext $d/bench_00003.$ext"
        read_once() {
            (export FILTER_LOGFILE=$d/read.log FILTER_ERRFILE=$d/read.err &&
                if [ -n "$1" ]; then export OMP_NUM_THREADS=$1; else unset OMP_NUM_THREADS; fi &&
                "$build/bench/bench_vtk_read" $files | sed -E 's/seconds=([0-9.]+).*/\1/')
        }
        one=$(best_of_3 read_once 1)
        all=$(best_of_3 read_once "")
        vtk_s=-
        if [ $have_vtk = 1 ]; then
            # Timed inside python: its start and the import of vtk do not count.
            vtk_once() {
                /usr/bin/python3 -c "import sys, time, vtk
start = time.perf_counter()
for f in sys.argv[1:]:
    r = vtk.vtkUnstructuredGridReader() if f.endswith('.vtk') else vtk.vtkXMLUnstructuredGridReader()
    r.SetFileName(f); r.Update()
print('%.3f' % (time.perf_counter() - start))" $files
            }
            vtk_s=$(best_of_3 vtk_once)
        fi
        printf '  %-16s %9s %9s %9s %9s %8s %10s\n' "$label" "$(mb $files)" "$(cat_seconds $files)" "$one" "$all" \
            "$(awk -v a="$one" -v b="$all" 'BEGIN {printf "%.1f", a / b}')" "$vtk_s"
    done
fi

# Not part of "all": its busy loops take every core from whatever else runs.
if [ "$what" = shared ]; then
    echo "== a shared machine: conversions quiet and beside one busy loop per core ($cores loops), best of 3 each"
    echo "   about 100 MB of input, n_layer 3; wait policies: the runtime's own (FILTER_OMP_REEXEC set: no re-exec),"
    echo "   the program's default (nothing set), OMP_WAIT_POLICY=passive, GOMP_SPINCOUNT=10000"
    spinners=()
    stop_load() {
        local pid
        for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
        for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null || true; done
        spinners=()
    }
    trap stop_load EXIT
    start_load() {
        local i
        for i in $(seq "$cores"); do
            sh -c 'while :; do :; done' &
            spinners+=($!)
        done
        sleep 1
    }
    # One conversion with the wait policy $2 ("runtime", "program", "passive", "spin10k").
    policy_once() {
        (case $2 in
         runtime) unset OMP_WAIT_POLICY GOMP_SPINCOUNT; export FILTER_OMP_REEXEC=1 ;;
         program) unset OMP_WAIT_POLICY GOMP_SPINCOUNT FILTER_OMP_REEXEC ;;
         passive) export OMP_WAIT_POLICY=passive; unset GOMP_SPINCOUNT FILTER_OMP_REEXEC ;;
         spin10k) export GOMP_SPINCOUNT=10000; unset OMP_WAIT_POLICY FILTER_OMP_REEXEC ;;
         esac
         read -r t _ < <(convert "$1" "$3" "") && echo "$t")
    }
    policies="runtime program passive spin10k"
    rows=("ucd binary|$work/shared_binary|gen_ucd_binary|962000 3|3"
          "ucd ascii|$work/shared_ascii|gen_ucd_ascii|211000 3|3"
          "ucd ascii old form|$work/shared_ascii_old|gen_ucd_ascii|632000 1 --old|1")
    declare -A quiet loaded
    for row in "${rows[@]}"; do
        IFS='|' read -r label d gen args steps <<< "$row"
        mkdir -p "$d"
        # shellcheck disable=SC2086
        [ -f "$d/params.txt" ] || "$build/bench/$gen" "$d" $args > /dev/null
    done
    for phase in quiet loaded; do
        [ $phase = loaded ] && start_load
        for row in "${rows[@]}"; do
            IFS='|' read -r label d gen args steps <<< "$row"
            for p in $policies; do
                eval "$phase[\$label|\$p]=\$(best_of_3 policy_once \"\$d/params.txt\" \"\$p\" \"\$steps\")"
            done
        done
        [ $phase = loaded ] && stop_load
    done
    printf '  %-20s %-8s %8s %9s %7s\n' input policy quiet_s loaded_s ratio
    for row in "${rows[@]}"; do
        IFS='|' read -r label _ <<< "$row"
        for p in $policies; do
            printf '  %-20s %-8s %8s %9s %7s\n' "$label" "$p" "${quiet[$label|$p]}" "${loaded[$label|$p]}" \
                "$(awk -v q="${quiet[$label|$p]}" -v l="${loaded[$label|$p]}" 'BEGIN {printf "%.2f", l / q}')"
        done
    done
    echo "   target: loaded / quiet at most 2.5 (a fair share of the cores gives about 2)"
fi
