import { fileURLToPath } from 'node:url';
import ts from 'typescript';

// Checks values the launcher sent against the front end's own declarations of them: the payload of
// each event (AppEvents), the result of each operation (the return type in AppOperations) and the
// failure of a call. The declarations are read with the TypeScript compiler, so the check follows
// the types as they are written; a field the page does not declare is reported as well, so that a
// renamed field shows up even where both names would be optional.

const bridgeDir = fileURLToPath(new URL('../src/bridge/', import.meta.url));
const entry = `${bridgeDir}__payload-contract.ts`;
const entrySource = `
import type { AppEvents, AppOperations } from './types';
import type { ErrorKind } from './errors';
export type Events = AppEvents;
export type Results = { [K in keyof AppOperations]: ReturnType<AppOperations[K]> };
export interface CallFailure { message: string; kind: ErrorKind; code?: string; retryAfterMs?: number }
`;

export interface Recorded {
  events: { name: string; payload: unknown }[];
  results: { op: string; ok: boolean; value: unknown }[];
}

interface Declarations {
  checker: ts.TypeChecker;
  events: ts.Type;
  results: ts.Type;
  failure: ts.Type;
}

let loaded: Declarations | undefined;

function declarations(): Declarations {
  if (loaded) return loaded;
  const options: ts.CompilerOptions = { strict: true, noEmit: true, skipLibCheck: true, target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler, types: [] };
  const host = ts.createCompilerHost(options);
  const read = host.readFile.bind(host);
  const exists = host.fileExists.bind(host);
  const source = host.getSourceFile.bind(host);
  host.readFile = (f) => (f === entry ? entrySource : read(f));
  host.fileExists = (f) => f === entry || exists(f);
  host.getSourceFile = (f, lang, ...rest) =>
    f === entry ? ts.createSourceFile(f, entrySource, lang, true) : source(f, lang, ...rest);
  const program = ts.createProgram([entry], options, host);
  const checker = program.getTypeChecker();
  const file = program.getSourceFile(entry);
  if (!file) throw new Error('the bridge declarations could not be read');
  const exported = checker.getExportsOfModule(checker.getSymbolAtLocation(file)!);
  const typeOf = (name: string) => {
    const symbol = exported.find((s) => s.name === name);
    if (!symbol) throw new Error(`${name} is missing from the bridge declarations`);
    return checker.getDeclaredTypeOfSymbol(symbol);
  };
  loaded = { checker, events: typeOf('Events'), results: typeOf('Results'), failure: typeOf('CallFailure') };
  return loaded;
}

const describeValue = (v: unknown) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

/** Where `value` departs from `type`: one line per fault, "path: what"; none when it fits. */
function check(d: Declarations, value: unknown, type: ts.Type, path: string, depth = 0, whole = false): string[] {
  const { checker } = d;
  const f = type.flags;
  if (depth > 32) return [`${path}: nested too deeply to check`];
  if (f & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return [];
  // an optional field that is there is judged without its "| undefined"
  const named = (u: ts.UnionType) =>
    u.types.some((t) => t.flags & ts.TypeFlags.Undefined) && !whole
      ? u.types.filter((t) => !(t.flags & ts.TypeFlags.Undefined)).map((t) => checker.typeToString(t)).join(' | ')
      : checker.typeToString(u);
  const expect = (ok: boolean) => (ok ? [] : [`${path}: expected ${checker.typeToString(type)}, is ${describeValue(value)}`]);
  if (type.isUnion()) {
    let best: string[] | undefined;
    for (const member of type.types) {
      const faults = check(d, value, member, path, depth + 1, whole);
      if (faults.length === 0) return [];
      if (!best || faults.length < best.length) best = faults;
    }
    // an object that fits no member: the member it came closest to says why
    return value !== null && typeof value === 'object' && best && !best[0]?.endsWith(`is ${describeValue(value)}`)
      ? best
      : [`${path}: ${describeValue(value)} ${JSON.stringify(value)?.slice(0, 60)} is not ${named(type)}`];
  }
  if (f & ts.TypeFlags.Null) return expect(value === null);
  // JSON has no undefined: the bridge delivers an absent payload or result as null (a field that is
  // there must hold a value of its type, though)
  if (f & (ts.TypeFlags.Undefined | ts.TypeFlags.Void)) return expect(value === undefined || (whole && value === null));
  if (f & ts.TypeFlags.StringLiteral) return expect(value === (type as ts.StringLiteralType).value);
  if (f & ts.TypeFlags.NumberLiteral) return expect(value === (type as ts.NumberLiteralType).value);
  if (f & ts.TypeFlags.BooleanLiteral) return expect(value === (checker.typeToString(type) === 'true'));
  if (f & ts.TypeFlags.String) return expect(typeof value === 'string');
  if (f & ts.TypeFlags.Number) return expect(typeof value === 'number' && Number.isFinite(value));
  if (f & ts.TypeFlags.Boolean) return expect(typeof value === 'boolean');
  if (checker.isArrayType(type) || checker.isTupleType(type)) {
    if (!Array.isArray(value)) return expect(false);
    const [element] = checker.getTypeArguments(type as ts.TypeReference);
    return element ? value.flatMap((v, i) => check(d, v, element, `${path}[${i}]`, depth + 1)) : [];
  }
  if (f & (ts.TypeFlags.Object | ts.TypeFlags.Intersection)) {
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return expect(false);
    const record = value as Record<string, unknown>;
    const faults: string[] = [];
    const declared = new Set<string>();
    for (const prop of checker.getPropertiesOfType(type)) {
      declared.add(prop.name);
      const optional = (prop.flags & ts.SymbolFlags.Optional) !== 0;
      const at = `${path}.${prop.name}`;
      if (!(prop.name in record) || record[prop.name] === undefined) {
        if (!optional) faults.push(`${at}: missing`);
        continue;
      }
      faults.push(...check(d, record[prop.name], checker.getTypeOfSymbol(prop), at, depth + 1));
    }
    const index = checker.getIndexInfosOfType(type).find((i) => i.keyType.flags & ts.TypeFlags.String);
    for (const key of Object.keys(record)) {
      if (declared.has(key)) continue;
      if (index) faults.push(...check(d, record[key], index.type, `${path}.${key}`, depth + 1));
      else faults.push(`${path}.${key}: not declared by the page`);
    }
    return faults;
  }
  return [`${path}: cannot check against ${checker.typeToString(type)}`];
}

/** Every fault of a recording, or none. Unknown event and operation names are faults too. */
export function checkRecorded(recorded: Recorded): string[] {
  const d = declarations();
  const member = (type: ts.Type, name: string) => {
    const symbol = d.checker.getPropertyOfType(type, name);
    return symbol && d.checker.getTypeOfSymbol(symbol);
  };
  const faults: string[] = [];
  recorded.events.forEach((e, i) => {
    const type = member(d.events, e.name);
    if (!type) faults.push(`event ${i} "${e.name}": not an event the page declares`);
    else faults.push(...check(d, e.payload, type, `event ${i} "${e.name}"`, 0, true));
  });
  recorded.results.forEach((r, i) => {
    const type = r.ok ? member(d.results, r.op) : d.failure;
    if (!type) faults.push(`result ${i} ${r.op}: not an operation the page declares`);
    else faults.push(...check(d, r.value, type, `${r.ok ? 'result' : 'failure'} ${i} ${r.op}`, 0, true));
  });
  return faults;
}
