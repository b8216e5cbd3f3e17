#!/usr/bin/env bash
# A Slurm job array that samples every grid file of a folder at the same
# positions, one task per file, with the program unchanged:
#   sbatch --array=0-$(($(ls GRIDS/*.nc | wc -l) - 1)) examples/grid_value_array.sh GRIDS POSITIONS OUT
# Task K reads the K-th file of GRIDS (in sorted order) and writes
# OUT/<file name without .nc>.csv. POSITIONS is a CSV with one header line.
#SBATCH --job-name=grid-value
#SBATCH --cpus-per-task=1
#SBATCH --mem=2G
#SBATCH --time=00:30:00
#SBATCH --output=grid-value-%A_%a.log
set -euo pipefail
grids=$1 positions=$2 out=$3
mapfile -t files < <(ls "$grids"/*.nc | sort)
file=${files[$SLURM_ARRAY_TASK_ID]}
mkdir -p "$out"
name=$(basename "$file" .nc)
# Written beside the target and renamed, so a killed task leaves no half table.
brindlewick grid value "$file" --var sst --header 1 <"$positions" >"$out/.$name.csv.part"
mv "$out/.$name.csv.part" "$out/$name.csv"
