// A page with the shared controls alone, bundled only for the browser walks.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { ErrorBoundary } from '../../src/components/ErrorBoundary';
import { Modal } from '../../src/components/Modal';
import { Select } from '../../src/components/Select';
import { Switch } from '../../src/components/Switch';
import { Tooltip } from '../../src/components/Tooltip';

declare global {
  interface Window {
    __changes: string[];
  }
}
window.__changes = [];

const options = [
  { value: 'system', label: 'Как в системе' },
  { value: 'dark', label: 'Тёмная', description: 'Для вечера' },
  { value: 'sepia', label: 'Сепия', disabled: true },
  { value: 'light', label: 'Светлая' },
];

function Failing({ fail }: { fail: boolean }) {
  if (fail) throw new Error('render failed on purpose');
  return null;
}

function Gallery() {
  const [fail, setFail] = useState(false);
  const [failWindow, setFailWindow] = useState(false);
  const [value, setValue] = useState('dark');
  const [on, setOn] = useState(false);
  const [open, setOpen] = useState(false);
  return (
    <div style={{ padding: 20, display: 'flex', flexDirection: 'column', gap: 12, alignItems: 'flex-start' }}>
      <Select
        label="Тема"
        value={value}
        options={options}
        onChange={(v) => {
          window.__changes.push(v);
          setValue(v);
        }}
      />
      <Switch label="Режим разработчика" checked={on} onChange={setOn} />
      <Tooltip label="Память" content="Сколько памяти выделить игре." />
      <button type="button" onClick={() => setOpen(true)}>
        open modal
      </button>
      <ErrorBoundary onReload={() => setFail(false)}>
        <Failing fail={fail} />
        <button type="button" onClick={() => setFail(true)}>
          break rendering
        </button>
      </ErrorBoundary>
      <ErrorBoundary frame onReload={() => setFailWindow(false)}>
        <Failing fail={failWindow} />
        <button type="button" onClick={() => setFailWindow(true)}>
          break the window
        </button>
      </ErrorBoundary>
      <Modal open={open} title="Настройки клиента" onClose={() => setOpen(false)}>
        <input aria-label="inside" />
      </Modal>
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Gallery />);
