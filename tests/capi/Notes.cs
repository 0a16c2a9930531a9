// The notes task through <jxdb/c.h> from C# by P/Invoke alone (Mono or .NET; on Windows the
// same declarations load jxdb.dll): a journaled tree, a commit and a rollback, a walk with a
// callback, a check, and an error code handled.
//   mono Notes.exe DIR      (with libjxdb.so on the loader's path)
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Collections.Generic;

static class Jxdb {
  const string Library = "jxdb";
  public const int OK = 0, E_TREE_NOT_EMPTY = 18034, E_NOT_OPEN = 18036;
  public const int OPEN_WRITE = 1, OPEN_JOURNALED = 16;

  [StructLayout(LayoutKind.Sequential)]
  public struct Entry {
    public IntPtr Name, Path;  // UTF-8, NUL-terminated
    public uint Offset;
    public int Kind, Depth;
  }

  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate int WalkFn(ref Entry entry, IntPtr user);

  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_tree_open(byte[] file, byte[] name, int mode, uint growSize,
                                          out IntPtr db);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_close(IntPtr db);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern void jxdb_release(IntPtr db);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_commit(IntPtr db);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_rollback(IntPtr db);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_tree_put(IntPtr db, byte[] path, byte[] value, UIntPtr size);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_tree_get(IntPtr db, byte[] path, out IntPtr value,
                                         out UIntPtr size, out int found);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_tree_remove(IntPtr db, byte[] path, int recursive,
                                            out int removed);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_tree_walk(IntPtr db, byte[] path, int recursive, WalkFn visit,
                                          IntPtr user, out int stopped);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int jxdb_check(IntPtr db, uint maxFindings, out IntPtr findings,
                                      out UIntPtr count);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern void jxdb_free(IntPtr block);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern IntPtr jxdb_errmsg();

  // A string as the interface takes it: UTF-8 with its NUL.
  public static byte[] Utf8(string text) { return Encoding.UTF8.GetBytes(text + "\0"); }
  public static string FromUtf8(IntPtr text) {
    int length = 0;
    while (Marshal.ReadByte(text, length) != 0) ++length;
    byte[] bytes = new byte[length];
    Marshal.Copy(text, bytes, 0, length);
    return Encoding.UTF8.GetString(bytes);
  }
}

class JxdbException : Exception {
  public readonly int Status;
  public JxdbException(int status)
      : base(status + ": " + Jxdb.FromUtf8(Jxdb.jxdb_errmsg())) { Status = status; }
  public static void Check(int status) { if (status != Jxdb.OK) throw new JxdbException(status); }
}

static class Notes {
  static void Put(IntPtr db, string path, string value) {
    byte[] bytes = Encoding.UTF8.GetBytes(value);
    JxdbException.Check(Jxdb.jxdb_tree_put(db, Jxdb.Utf8(path), bytes, (UIntPtr)bytes.Length));
  }

  static string Get(IntPtr db, string path) {
    IntPtr value; UIntPtr size; int found;
    JxdbException.Check(Jxdb.jxdb_tree_get(db, Jxdb.Utf8(path), out value, out size, out found));
    try {
      if (found == 0) return null;
      byte[] bytes = new byte[(int)size];
      if (bytes.Length > 0) Marshal.Copy(value, bytes, 0, bytes.Length);
      return Encoding.UTF8.GetString(bytes);
    } finally {
      Jxdb.jxdb_free(value);
    }
  }

  static void Expect(bool condition, string what) {
    if (!condition) throw new Exception("failed: " + what);
  }

  static int Main(string[] args) {
    Directory.CreateDirectory(args[0]);
    string file = Path.Combine(args[0], "notes.jxdb");
    File.Delete(file);
    var paths = new List<string>();
    IntPtr db;
    JxdbException.Check(Jxdb.jxdb_tree_open(Jxdb.Utf8(file), null,
                                            Jxdb.OPEN_WRITE | Jxdb.OPEN_JOURNALED, 0, out db));
    try {
      Put(db, "notes/work/todo.txt", "buy milk");
      Put(db, "notes/home/recipe.txt", "flour, water, salt");
      JxdbException.Check(Jxdb.jxdb_commit(db));
      Put(db, "notes/draft.txt", "half a thought");
      JxdbException.Check(Jxdb.jxdb_rollback(db));
      Expect(Get(db, "notes/draft.txt") == null, "the rollback dropped the draft");
      Expect(Get(db, "NOTES/WORK/TODO.TXT") == "buy milk", "the committed note is there");

      Jxdb.WalkFn visit = (ref Jxdb.Entry entry, IntPtr user) => {
        paths.Add(Jxdb.FromUtf8(entry.Path));
        return 0;
      };
      int stopped;
      JxdbException.Check(Jxdb.jxdb_tree_walk(db, Jxdb.Utf8("/"), 1, visit, IntPtr.Zero,
                                              out stopped));
      GC.KeepAlive(visit);
      Expect(string.Join(",", paths) ==
                 "notes,notes/home,notes/home/recipe.txt,notes/work,notes/work/todo.txt",
             "the walk: " + string.Join(",", paths));

      // An error code, handled: a folder with members is not removed without recursion.
      int removed;
      try {
        JxdbException.Check(Jxdb.jxdb_tree_remove(db, Jxdb.Utf8("notes"), 0, out removed));
        Expect(false, "removing a folder with members was refused");
      } catch (JxdbException e) {
        Expect(e.Status == Jxdb.E_TREE_NOT_EMPTY, "status " + e.Message);
      }

      IntPtr findings; UIntPtr count;
      JxdbException.Check(Jxdb.jxdb_check(db, 100, out findings, out count));
      Jxdb.jxdb_free(findings);
      Expect((ulong)count == 0, "the check finds nothing");
      JxdbException.Check(Jxdb.jxdb_close(db));
      Expect(Jxdb.jxdb_commit(db) == Jxdb.E_NOT_OPEN, "a closed handle gives E_NOT_OPEN");
    } finally {
      Jxdb.jxdb_release(db);
    }
    Console.WriteLine("C#: notes written, rolled back, walked and checked; " + paths.Count + " entries");
    return 0;
  }
}
