import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { api } from '../bridge';
import { Modal } from '../components/Modal';
import { Spinner } from '../components/Spinner';
import { useSettings } from '../settings/SettingsProvider';
import { toast } from '../toast/toastStore';
import { ConsoleController } from './consoleController';
import { atEnd, copyText, searchLines } from './consoleLogic';
import type { ShownLine } from './consoleLogic';

async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  // without the clipboard interface: the older way through a selected text field
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const done = document.execCommand('copy');
  area.remove();
  if (!done) throw new Error('copy refused');
}

const Row = memo(function Row({ line, skippedText, cutText }: { line: ShownLine; skippedText: string; cutText: string }) {
  if (line.skipped > 0) return <div className="console-line console-gap">{skippedText}</div>;
  return (
    <div className={`console-line level-${line.level}${line.stream === 'err' ? ' stderr' : ''}`} data-seq={line.seq}>
      {line.text || ' '}
      {line.cut && (
        <span className="console-cut" title={cutText} aria-label={cutText}>
          …
        </span>
      )}
    </div>
  );
});

export interface ConsoleViewProps {
  open: boolean;
  serverName: string;
  onClose: () => void;
}

/**
 * The game's output as the launcher keeps it: coloured by level, following the newest lines while
 * scrolled to the end, with search, copy and the log file.
 */
export function ConsoleView({ open, serverName, onClose }: ConsoleViewProps) {
  const { t } = useSettings();
  const [controller] = useState(() => new ConsoleController({ api, log: (m, e) => console.warn(m, e) }));
  useEffect(() => {
    if (!open) return undefined;
    controller.open();
    return () => controller.close();
  }, [open, controller]);
  const view = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const [query, setQuery] = useState('');
  const lines = view.console.lines;
  const shown = useMemo(() => searchLines(lines, query), [lines, query]);
  const boxRef = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);

  // New lines keep the end in view only while the reader is there.
  useLayoutEffect(() => {
    const box = boxRef.current;
    if (box && following) box.scrollTop = box.scrollHeight;
  }, [shown, following]);

  const c = view.console;
  const status = c.running
    ? t('console.running')
    : c.exit
      ? c.exit.signal > 0
        ? t('console.exitedSignal', { name: String(c.exit.signal) })
        : t('console.exited', { code: c.exit.exitCode })
      : '';

  const copy = async (text: string, count: number) => {
    try {
      await writeClipboard(text);
      toast.success(t('console.copied', { count }));
    } catch (err) {
      console.warn('copy console text failed', err);
      toast.error(t('console.copyError'));
    }
  };
  const copySelection = () => {
    const selection = window.getSelection();
    const box = boxRef.current;
    const text = selection && box && box.contains(selection.anchorNode) ? selection.toString() : '';
    if (text === '') {
      toast.info(t('console.nothingSelected'));
      return;
    }
    void copy(text, text.split('\n').length);
  };
  const openLog = async () => {
    try {
      await api.call('OpenMinecraftGameLog');
    } catch (err) {
      console.warn('open game log failed', err);
      toast.error(t('console.openLogError'));
    }
  };

  const matches = query.trim() === '' ? null : shown.length;
  return (
    <Modal
      open={open}
      title={t('console.title')}
      width={960}
      className="console-modal"
      onClose={onClose}
      titleAside={
        <>
          <span className="pill" title={serverName}>
            {serverName}
          </span>
          {status && <span className={`console-status${c.running ? ' running' : ''}`}>{status}</span>}
        </>
      }
    >
      <div className="console-toolbar">
        <input
          type="search"
          className="console-search"
          placeholder={t('console.search')}
          aria-label={t('console.search')}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        {matches !== null && (
          <span className="console-matches" role="status">
            {matches > 0 ? t('console.matches', { count: matches }) : t('console.noMatches')}
          </span>
        )}
        <span className="console-toolbar-gap" />
        <button type="button" className="secondary-button" onClick={copySelection}>
          {t('console.copySelection')}
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={lines.length === 0}
          onClick={() => void copy(copyText(lines), lines.filter((l) => l.skipped === 0).length)}
        >
          {t('console.copyAll')}
        </button>
        <button type="button" className="secondary-button" disabled={c.logName === ''} onClick={() => void openLog()}>
          {t('console.openLog')}
        </button>
      </div>
      <div className="console-frame">
        {view.loading ? (
          <Spinner label={t('launch.preparing')} />
        ) : (
          <div
            ref={boxRef}
            className="console-lines"
            role="log"
            aria-label={t('console.lines')}
            aria-live="off"
            tabIndex={0}
            onScroll={() => {
              const box = boxRef.current;
              if (box) setFollowing(atEnd(box));
            }}
          >
            {view.failed && lines.length === 0 && <p className="console-empty">{t('console.loadError')}</p>}
            {!view.failed && lines.length === 0 && <p className="console-empty">{t('console.empty')}</p>}
            {shown.map((l) => (
              <Row
                key={l.skipped > 0 ? `gap-${l.seq}` : l.seq}
                line={l}
                skippedText={t('console.skipped', { count: l.skipped })}
                cutText={t('console.cut')}
              />
            ))}
          </div>
        )}
        {!following && !view.loading && (
          <button type="button" className="console-to-end secondary-button" onClick={() => setFollowing(true)}>
            {t('console.toEnd')} ↓
          </button>
        )}
      </div>
    </Modal>
  );
}
