# bash completion for jxdb: commands, their options, database files, and the folders and items
# inside a database of the tool (read with `jxdb ls`). Installed as
# share/bash-completion/completions/jxdb; to try it from a build: source this file.

_jxdb_options() {
  case "$1" in
    info) echo "--name --json" ;;
    check) echo "--json --max-findings --client-offset" ;;
    dump) echo "--type --offset --max-bytes --text -o --output --check --ignore-damage" ;;
    load) echo "--force" ;;
    repair) echo "--force --fill-gaps --dry-run --client-offset --tree --drop-damaged" ;;
    map) echo "--svg --max-cells" ;;
    mkdir | rename) echo "" ;;
    get) echo "--check --ignore-damage" ;;
    put) echo "--file" ;;
    ls) echo "-R --recursive --max-depth -l --long --json --check --ignore-damage" ;;
    find) echo "--name --type --size --newer --mtime --print0 -0 --check" ;;
    mv) echo "--force" ;;
    rm) echo "-r --recursive" ;;
    import) echo "--into --max-content --exclude --update --delete" ;;
    export) echo "--from --overwrite --check --ignore-damage" ;;
    diff) echo "--json --content --folder-times" ;;
    demo) echo "--db --keep" ;;
    compact) echo "--store-only --client-offset" ;;
    backup) echo "--force" ;;
    mount) echo "-w --write --create --check -f --foreground" ;;
    umount) echo "" ;;
  esac
}

# Folders and items of the database file $1 that start with $2, folders ending in "/".
_jxdb_tree_paths() {
  local file="$1" word="$2" folder="" prefix="" line
  [[ -f "$file" ]] || return
  if [[ "$word" == */* ]]; then
    folder="${word%/*}"
    prefix="$folder/"
  fi
  while IFS= read -r line; do
    line="${line%% -> *}"
    [[ "$prefix$line" == "$word"* ]] && COMPREPLY+=("$prefix$line")
  done < <("${_jxdb_program:-jxdb}" ls "$file" "$folder" 2>/dev/null)
}

_jxdb() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
  local commands="info check dump repair map mkdir put get ls find mv rename rm import export load diff compact backup mount umount demo"
  _jxdb_program="${COMP_WORDS[0]}"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local command="${COMP_WORDS[1]}"
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$(_jxdb_options "$command") -q --quiet -v --verbose -h --help" -- "$cur"))
    return
  fi
  case "$prev" in
    --file | --svg | --db | -o | --output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --into | --from)
      _jxdb_tree_paths "${COMP_WORDS[2]}" "$cur"
      compopt -o nospace 2>/dev/null
      return ;;
    --name | --type | --offset | --max-bytes | --max-cells | --max-depth | --max-findings | \
      --client-offset | --max-content | --exclude | --size | --mtime)
      return ;;
  esac
  # The position among the words that are no options.
  local i position=0
  for ((i = 2; i < COMP_CWORD; ++i)); do
    [[ "${COMP_WORDS[i]}" != -* ]] && ((++position))
  done
  # mount FILE DIR, umount DIR: directories where a mount point goes.
  if [[ ("$command" == mount && position -ge 1) || "$command" == umount ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
    return
  fi
  if ((position == 0)) || [[ "$command" == import || "$command" == export || "$command" == demo ]]; then
    if [[ "$command" == import || "$command" == export || "$command" == demo ]] && ((position >= 1)); then
      COMPREPLY=($(compgen -d -- "$cur"))
    else
      COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return
  fi
  case "$command" in
    backup | diff | load)
      COMPREPLY=($(compgen -f -- "$cur")) ;;
    mkdir | put | get | ls | find | mv | rename | rm)
      _jxdb_tree_paths "${COMP_WORDS[2]}" "$cur"
      compopt -o nospace 2>/dev/null ;;
  esac
}

complete -F _jxdb jxdb
